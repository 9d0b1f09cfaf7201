// Why a take cannot be played (its file is damaged), in one line over where it would be drawn.
export default function TakeError(props: { error: string; class: string; testId: string }) {
  return (
    <div class={props.class} data-testid={props.testId} title={props.error}>
      Cannot play this take: {props.error}
    </div>
  );
}
