import { describe, expect, it } from "vitest";
import { buildProfileUpdate, formFromProfile, isDirty, toggleItem } from "./profileForm";

const loaded = formFromProfile({
  display_name: "Ada",
  location: "Lisbon, Portugal",
  bio: "Bass and keys",
  additional_instruments: ["Keys", "Synth"],
  roles: ["Producer"],
  accent_color: "#30d158",
});

describe("profile form", () => {
  it("fills absent fields as empty and the colour with the default", () => {
    const f = formFromProfile({});
    expect(f.display_name).toBe("");
    expect(f.additional_instruments).toEqual([]);
    expect(f.accent_color).toBe("#acc7ff");
  });

  it("is clean until a value differs; restoring the loaded text makes it clean again; lists compare in order", () => {
    const cur = structuredClone(loaded);
    expect(isDirty(cur, loaded)).toBe(false);
    cur.bio = "Bass";
    expect(isDirty(cur, loaded)).toBe(true);
    cur.bio = "Bass and keys";
    expect(isDirty(cur, loaded)).toBe(false);
    cur.additional_instruments = toggleItem(toggleItem(cur.additional_instruments, "Keys"), "Keys");
    expect(cur.additional_instruments).toEqual(["Synth", "Keys"]);
    expect(isDirty(cur, loaded)).toBe(true);
    expect(isDirty(cur, null)).toBe(false);
  });

  it("sends a cleared field as empty text, omits fields that were empty, always sends colour and lists", () => {
    const cur = structuredClone(loaded);
    cur.location = "";
    cur.ipn = "";
    const body = buildProfileUpdate(cur, loaded);
    expect(body.location).toBe("");
    expect(body).not.toHaveProperty("ipn");
    expect(body).not.toHaveProperty("full_legal_name");
    expect(body).toMatchObject({
      display_name: "Ada",
      bio: "Bass and keys",
      accent_color: "#30d158",
      additional_instruments: ["Keys", "Synth"],
      roles: ["Producer"],
    });
  });
});
