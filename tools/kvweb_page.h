// The page kvweb serves at /: plain HTML and JavaScript, nothing fetched
// from elsewhere. It asks /api/cards for the listing and /api/icon for each
// save's icon; the token travels in the cookie set on the first visit.
#ifndef KORVANE_TOOLS_KVWEB_PAGE_H
#define KORVANE_TOOLS_KVWEB_PAGE_H

// Fills the browser page once, when it loads: the script at the end fetches the listing, showFile
// builds a box for each file in it, and showSave adds a row for each save. A single-save file goes
// through showSave with isCard false, so its row has no block number and no icon request. File
// names and titles reach the page through textContent, which keeps markup inside them plain text.
// A failed request or a listing that does not parse ends in the status line. Script and styles
// must stay inline, since the policy header kvweb sends allows no script or style files.
static const char KVWEB_PAGE[] = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>korvane cards</title>
<style>
body { font-family: sans-serif; margin: 1em; background: #f4f4f4; color: #111; }
.card { background: #fff; border: 1px solid #ccc; border-radius: 6px; padding: 0.5em 1em; margin: 0 0 1em 0; }
.card h2 { font-size: 1.1em; margin: 0.3em 0; }
.save { display: flex; align-items: center; gap: 0.6em; padding: 0.2em 0; }
.save img { width: 32px; height: 32px; image-rendering: pixelated; }
.deleted { color: #777; }
.problem { color: #a00; }
.meta { color: #555; font-size: 0.9em; }
</style>
</head>
<body>
<h1>Cards</h1>
<p id="status">Reading the directory&hellip;</p>
<main id="cards"></main>
<script>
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
</script>
</body>
</html>
)page";

#endif
