// Placeholder until the screen is built.
export default function SessionPage() {
  return <div class="placeholder-screen" />;
}
