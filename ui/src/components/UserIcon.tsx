import { Show } from "solid-js";
import { useNavigate } from "@solidjs/router";
import { accentOrDefault, initialOf } from "../lib/format";

export interface UserIconProps {
  size?: number;
  color?: string | null;
  name?: string | null;
  photoUrl?: string | null;
  userId?: string | null;
}

// The round avatar used across the screens: the photo, else the name's initial on the user's colour.
export default function UserIcon(props: UserIconProps) {
  const navigate = useNavigate();
  const size = () => props.size ?? 24;
  const color = () => accentOrDefault(props.color);
  const onClick = (e: MouseEvent) => {
    if (!props.userId) return;
    e.stopPropagation();
    navigate(`/profiles/${encodeURIComponent(props.userId)}`);
  };
  return (
    <span
      class="ui-icon"
      classList={{ "ui-icon-link": !!props.userId }}
      title={props.name ?? ""}
      onClick={onClick}
      style={{
        width: `${size()}px`,
        height: `${size()}px`,
        "border-color": color(),
        background: props.photoUrl ? "transparent" : color(),
        "font-size": `${Math.round(size() * 0.42)}px`,
      }}
    >
      <Show when={props.photoUrl} fallback={initialOf(props.name)}>
        <img class="ui-icon-img" src={props.photoUrl!} alt="" />
      </Show>
    </span>
  );
}
