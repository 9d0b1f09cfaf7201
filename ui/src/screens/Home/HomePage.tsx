import NavBar from "../../components/NavBar";

// Placeholder until the home screen is built.
export default function HomePage() {
  return (
    <div class="dash-page" style={{ height: "100%", display: "flex", "flex-direction": "column" }}>
      <NavBar active="home" />
    </div>
  );
}
