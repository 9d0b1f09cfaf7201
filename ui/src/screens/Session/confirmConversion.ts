// A modal question with "Cancel" and "Convert"; answers true for Convert. It has no other way out.
export function confirmConversion(title: string, message: string): Promise<boolean> {
  return new Promise((resolve) => {
    const overlay = document.createElement("div");
    overlay.className = "ss-confirm-overlay";
    overlay.setAttribute("role", "dialog");
    overlay.setAttribute("aria-modal", "true");
    const card = document.createElement("div");
    card.className = "ss-confirm-card";
    const h = document.createElement("h3");
    h.textContent = title;
    const p = document.createElement("p");
    p.textContent = message;
    const row = document.createElement("div");
    row.className = "ss-confirm-buttons";
    const done = (answer: boolean) => {
      overlay.remove();
      resolve(answer);
    };
    const cancel = document.createElement("button");
    cancel.type = "button";
    cancel.textContent = "Cancel";
    cancel.className = "ss-confirm-cancel";
    cancel.onclick = () => done(false);
    const ok = document.createElement("button");
    ok.type = "button";
    ok.textContent = "Convert";
    ok.className = "ss-confirm-ok";
    ok.onclick = () => done(true);
    row.append(cancel, ok);
    card.append(h, p, row);
    overlay.append(card);
    document.body.append(overlay);
    ok.focus();
  });
}
