// Until the screens arrive the window shows the product name.
export default function App() {
  return (
    <main style={{ display: "flex", height: "100%", "align-items": "center", "justify-content": "center" }}>
      <span class="logo-text">Sorvane</span>
    </main>
  );
}
