import { describe, expect, it } from "vitest";
import { buildProfileUpdate, formFromProfile, isDirty, photoTypeKnown, saveErrorText, toggleItem } from "./profileForm";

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

  it("leaves every empty text field out, also one the user cleared; always sends colour and lists", () => {
    const cur = structuredClone(loaded);
    cur.location = "";
    cur.display_name = "";
    const body = buildProfileUpdate(cur);
    for (const k of ["location", "display_name", "ipn", "full_legal_name"]) expect(body).not.toHaveProperty(k);
    expect(body).toEqual({
      bio: "Bass and keys",
      accent_color: "#30d158",
      additional_instruments: ["Keys", "Synth"],
      roles: ["Producer"],
    });
  });

  it.each([
    [400, "body/bio must NOT have more than 2000 characters", "Failed to save: Bio was refused"],
    [400, "display_name must not be blank", "Failed to save: Display Name was refused"],
    [400, "body/ipi must be string", "Failed to save: IPI was refused"],
    [400, "body must be object", "Failed to save"],
    [500, "internal error on bio", "Failed to save"],
  ])("a %d reading %j shows %j", (status, message, shown) => {
    expect(saveErrorText(status, message)).toBe(shown);
  });

  it.each([
    ["image/png", true],
    ["image/jpeg", true],
    ["", false],
    ["application/octet-stream", false],
  ])("a photo of type %j can be uploaded: %s", (type, ok) => {
    expect(photoTypeKnown(type)).toBe(ok);
  });
});
