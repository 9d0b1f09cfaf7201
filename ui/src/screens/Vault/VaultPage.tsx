// Placeholder until the screen is built.
export default function VaultPage() {
  return <div class="placeholder-screen" />;
}
