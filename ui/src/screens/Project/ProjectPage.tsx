// Placeholder until the screen is built.
export default function ProjectPage() {
  return <div class="placeholder-screen" />;
}
