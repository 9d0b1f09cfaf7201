// Texts of the public profile screen.

/** "MAR 2025" style month and year of a date-time text, in the local format; null when unknown. */
export function memberSince(createdAt: string | null | undefined, locale?: string): string | null {
  if (!createdAt) return null;
  const d = new Date(createdAt);
  if (Number.isNaN(d.getTime())) return null;
  return d.toLocaleDateString(locale, { month: "short", year: "numeric" }).toUpperCase();
}

export function creditLine(c: { role: string; take_count: number; session_count: number }): {
  role: string;
  stats: string;
} {
  const parts: string[] = [];
  if (c.take_count > 0) parts.push(`${c.take_count} takes`);
  if (c.session_count > 0) parts.push(`${c.session_count} sessions`);
  return { role: c.role === "owner" ? "Owner" : "Collaborator", stats: parts.join(" · ") };
}
