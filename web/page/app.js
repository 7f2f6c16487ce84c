// kvweb's page: the listing from /api/cards, each save's icon from /api/icon;
// the token travels in the cookie set on the first visit.
"use strict";
function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}
function showSave(box, file, s, isCard) {
  const row = el("div", "save" + (s.state === "deleted" ? " deleted" : ""));
  if (isCard && s.icon_frames > 0) {
    const img = el("img");
    img.alt = "";
    img.src = "/api/icon?file=" + encodeURIComponent(file) + "&block=" + s.block;
    row.appendChild(img);
  }
  const words = (isCard ? "Block " + s.block + ": " : "") + (s.state && s.state !== "used" ? s.state + " " : "") + (s.title || "");
  row.appendChild(el("span", "", words));
  row.appendChild(el("span", "meta", (s.product_code || "") + " " + (s.file_name || "") + ", " +
                                     (s.chain ? s.chain.length : 1) + " block(s), " + s.size + " bytes"));
  box.appendChild(row);
}
function showFile(f) {
  const box = el("section", "card");
  box.appendChild(el("h2", "", f.file));
  let meta = f.format + (f.signature ? ", signature " + f.signature : "");
  if (f.free_blocks !== undefined) meta += ", " + f.free_blocks + " free block(s)";
  box.appendChild(el("div", "meta", meta));
  if (f.note) box.appendChild(el("div", "meta", "Note: " + f.note));
  if (f.saves) for (const s of f.saves) showSave(box, f.file, s, true);
  if (f.save) showSave(box, f.file, f.save, false);
  for (const p of f.problems || []) box.appendChild(el("div", "problem", "Block " + p.block + ": " + p.text));
  document.getElementById("cards").appendChild(box);
}
fetch("/api/cards", {credentials: "same-origin"})
  .then(r => { if (!r.ok) throw new Error(r.status + " " + r.statusText); return r.json(); })
  .then(files => {
    document.getElementById("status").textContent = files.length + " file(s).";
    for (const f of files) showFile(f);
  })
  .catch(e => { document.getElementById("status").textContent = "The listing could not be read: " + e.message; });
