// kvweb's page: the card files of the directory, two cards side by side as
// their 15 blocks, a details panel for the chosen save, the actions of the
// API (each answered by the server's own sentence), and the card in the
// reader when one is configured. Plain script, nothing fetched from
// elsewhere; the token comes in a meta element and goes with every change.
"use strict";

const TOKEN = (document.querySelector('meta[name="kvweb-token"]') || {}).content || "";
const ICON_FRAME_MS = 250; // icons animate at 4 frames a second
const BLOCKS = 15, COLUMNS = 5;
const READER = "card:";
const PANES = ["a", "b"];
const SIGNATURE_WORDS = {
  good: "The file's signature matches its contents.",
  wrong: "The file's signature does not match its contents: a PS3, PSP or Vita may refuse it. A copy converted " +
         "(or exported) by kvweb is signed anew.",
};

const state = {
  files: [],                 // the listing of /api/cards
  blocks: new Map(),         // file -> its 15 block states (/api/blocks), or null when not known
  reader: {configured: false, name: "", busy: false},
  readerCard: null,          // the listing of the card in the reader, once read
  readerBlocks: null,        // its block states
  readerGeneration: 0,       // grows with every reading of it; its icon addresses carry it
  panes: {a: "", b: ""},     // the file each pane shows
  selected: null,            // {file, block} of the chosen block
  query: "",
  generation: 0,             // grows with every listing; icon addresses carry it
  lastPane: "a",
  jobRunning: false,         // a reader job's progress is shown
  progress: null,            // {done, total, what} of the job shown in the bar
};

const $ = id => document.getElementById(id);

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "class") e.className = v;
    else if (k === "text") e.textContent = v;
    else if (k.startsWith("data-") || k.startsWith("aria-") || k === "role" || k === "tabindex" || k === "for")
      e.setAttribute(k, v === true ? "" : String(v));
    else e[k] = v;
  }
  for (const c of children) if (c !== null && c !== undefined) e.append(c);
  return e;
}

// ---------------------------------------------------------------- messages

// The sentence of the last action. A finished job's bar stays until the
// next action says something.
function say(text, ok, keepBar) {
  if (!keepBar && !state.jobRunning) hideProgress();
  const m = $("message");
  m.textContent = text;
  m.dataset.ok = ok ? "true" : "false";
  m.classList.toggle("bad", !ok);
}

function showProgress(done, total, what) {
  const box = $("progress-box"), bar = $("progress");
  state.progress = {done, total, what};
  box.hidden = false;
  bar.hidden = false;
  bar.max = total > 0 ? total : 100;
  bar.value = total > 0 ? Math.min(done, total) : 0;
  const pct = total > 0 ? Math.floor(100 * Math.min(done, total) / total) : 0;
  $("progress-text").textContent = (what ? what + ": " : "") + done + " of " + total + " (" + pct + " %)";
}

// A job that failed: the bar stays where the job stopped, marked failed in
// words ("failed at N of M"), so it no longer looks as if it were going on.
function failProgress() {
  const p = state.progress || {done: 0, total: 0, what: ""};
  const box = $("progress-box");
  box.hidden = false;
  box.classList.add("failed");
  box.dataset.state = "failed";
  $("progress-text").textContent = (p.what ? p.what + ": " : "") + "failed at " + p.done + " of " + p.total;
}

// A new job starts with a plain bar.
function resetProgress() {
  const box = $("progress-box");
  box.classList.remove("failed");
  delete box.dataset.state;
  state.progress = null;
}

function hideProgress() {
  resetProgress();
  $("progress-box").hidden = true;
  $("progress").hidden = true;
}

// ---------------------------------------------------------------- the API

// One request; the answer as {ok, status, data, message}. A refusal in
// plain text or JSON gives its sentence; a failed connection says so.
async function api(method, path, body, raw) {
  const init = {method, credentials: "same-origin", headers: {}};
  if (method !== "GET") {
    init.headers["X-Kvweb-Token"] = TOKEN;
    if (raw) {
      init.headers["Content-Type"] = "application/octet-stream";
      init.body = body;
    } else if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    return {ok: false, status: 0, data: null,
            message: "kvweb did not answer (" + e.message + "). Is it still running? Start it again and reload the page."};
  }
  const type = res.headers.get("Content-Type") || "";
  let data = null, text = "";
  try {
    if (type.includes("json")) data = await res.json();
    else text = (await res.text()).trim();
  } catch (e) {
    text = "The answer could not be read (" + e.message + ").";
  }
  let message = data && typeof data.message === "string" ? data.message : text;
  if (!message && !res.ok) message = "The server answered " + res.status + " " + res.statusText + ".";
  const ok = res.ok && !(data && data.ok === false);
  return {ok, status: res.status, data, message, res};
}

function q(params) {
  return Object.entries(params).map(([k, v]) => encodeURIComponent(k) + "=" + encodeURIComponent(v)).join("&");
}

// ---------------------------------------------------------------- the files

function fileNamed(name) {
  if (name === READER) return state.readerCard;
  return state.files.find(f => f.file === name) || null;
}
const isCard = f => f && Array.isArray(f.saves);
const shown = name => name === READER ? "the card in the reader" : name;
const cardNames = () => state.files.filter(isCard).map(f => f.file);
const problemText = p => p.problem || p.text || "";

function saveAt(f, block) {
  if (!isCard(f)) return null;
  return f.saves.find(s => s.block === block) || null;
}

// The 15 blocks of a card: from /api/blocks when known, else worked out
// from the listing (chains; the rest free, as far as the listing tells).
function blockStates(f) {
  const known = f.file === READER ? state.readerBlocks : state.blocks.get(f.file);
  const out = [];
  for (let b = 1; b <= BLOCKS; b++) out.push({block: b, state: "free", first: 0});
  for (const s of f.saves)
    for (const b of s.chain || [s.block])
      if (b >= 1 && b <= BLOCKS && !out[b - 1].first) out[b - 1] = {block: b, state: s.state === "deleted" ? "deleted" : "used", first: s.block};
  if (known && known.length === BLOCKS)
    for (const k of known) {
      const o = out[k.block - 1];
      o.state = k.state;
      if (k.first) o.first = k.first;
      if (k.problem) o.problem = k.problem;
    }
  return out;
}

async function loadBlocks(name) {
  if (!name || name === READER) return;
  const r = await api("GET", "/api/blocks?" + q({file: name}));
  state.blocks.set(name, r.ok && Array.isArray(r.data) ? r.data : null);
}

// The card in the reader, read now (its directory, save headers, icons);
// its block states then come from the copy the server keeps of it.
async function loadReaderCard() {
  const r = await api("GET", "/api/reader/card");
  if (r.ok && r.data && Array.isArray(r.data.saves)) {
    r.data.file = READER;
    state.readerCard = r.data;
    state.readerGeneration++;
    const b = await api("GET", "/api/blocks?" + q({file: READER}));
    state.readerBlocks = b.ok && Array.isArray(b.data) ? b.data : null;
    return true;
  }
  state.readerCard = null;
  state.readerBlocks = null;
  say(r.message || "The card in the reader could not be read.", false);
  return false;
}

// The listing again, and everything drawn from it. `keepMessage` leaves
// the last action's sentence in place.
async function refresh(keepMessage, readerToo) {
  const r = await api("GET", "/api/cards");
  if (!r.ok || !Array.isArray(r.data)) {
    say("The listing could not be read: " + (r.message || "no answer").replace(/\.?$/, ".") + " Reload the page to try again.", false);
    document.body.dataset.ready = String(++state.generation);
    return;
  }
  state.files = r.data;
  state.generation++;
  state.blocks = new Map(); // every file may have changed: the states are asked again when shown
  const cards = cardNames();
  for (const p of PANES) {
    const name = state.panes[p];
    if (name === READER ? !state.reader.configured : !cards.includes(name)) state.panes[p] = "";
  }
  if (!state.panes.a) state.panes.a = cards.find(c => c !== state.panes.b) || "";
  if (!state.panes.b) state.panes.b = cards.find(c => c !== state.panes.a) || "";
  if (readerToo && PANES.some(p => state.panes[p] === READER)) await loadReaderCard();
  await Promise.all(PANES.map(p => loadBlocks(state.panes[p])));
  if (state.selected && !fileNamed(state.selected.file)) state.selected = null;
  drawAll();
  if (!keepMessage) {
    const nCards = cards.length, nSaves = state.files.length - nCards;
    say(state.files.length === 0 ? "No card or save files in the directory yet: upload one or make a new blank card."
        : nCards + " card" + (nCards === 1 ? "" : "s") + " and " + nSaves + " single save" + (nSaves === 1 ? "" : "s") +
          " in the directory.", true);
  }
  document.body.dataset.ready = String(state.generation);
}

// ---------------------------------------------------------------- drawing

// Everything drawn anew; the keyboard's place (a block, or an element
// with an id) is kept across it.
function drawAll() {
  const was = document.activeElement;
  const block = was && was.classList && was.classList.contains("block") ? {file: was.dataset.file, block: was.dataset.block} : null;
  const id = was && was !== document.body && was.id ? was.id : "";
  drawFiles();
  for (const p of PANES) drawPane(p);
  drawDetails();
  drawSearch();
  drawReader();
  if (document.activeElement && document.activeElement !== document.body && document.activeElement.isConnected) return;
  const again = block ? cellOf(block.file, Number(block.block)) : id ? $(id) : null;
  if (again) {
    if (block) {
      for (const c of again.closest(".grid").querySelectorAll(".block")) c.tabIndex = -1;
      again.tabIndex = 0;
    }
    again.focus();
  }
}

function fileSummary(f) {
  if (isCard(f)) {
    const used = f.saves.filter(s => s.state !== "deleted").length;
    let t = f.format + ", " + used + " save" + (used === 1 ? "" : "s") + ", " + f.free_blocks + " free";
    if (f.signature) t += ", signature " + f.signature;
    return t;
  }
  return f.format + " save: " + ((f.save && f.save.title) || "(no title)") + (f.signature ? ", signature " + f.signature : "");
}

function drawFiles() {
  const list = $("files");
  list.replaceChildren();
  const hits = state.query ? new Set(searchHits().map(h => h.file)) : null;
  for (const f of state.files) {
    const card = isCard(f);
    const li = el("li", {"data-file": f.file, "data-kind": card ? "card" : "save",
                         class: hits && !hits.has(f.file) ? "filtered" : ""});
    li.append(card ? el("span", {class: "file-name", text: f.file})
                   : el("button", {type: "button", class: "file-name link-button", text: f.file, "data-details": "1",
                                   "aria-label": "Details of " + f.file}),
              el("span", {class: "file-sum", text: fileSummary(f)}));
    const nProblems = (f.problems || []).length;
    if (nProblems) li.append(el("span", {class: "badge warn", text: "\u26a0 " + nProblems + " problem" + (nProblems === 1 ? "" : "s")}));
    const buttons = el("span", {class: "file-buttons"});
    if (card) {
      for (const p of PANES) {
        const shown = state.panes[p] === f.file;
        buttons.append(el("button", {type: "button", "data-show": p, text: p === "a" ? "Left" : "Right",
                                     "aria-label": "Show " + f.file + " in the " + (p === "a" ? "left" : "right") + " pane",
                                     "aria-pressed": shown ? "true" : "false"}));
      }
    } else {
      li.draggable = true;
      for (const p of PANES)
        buttons.append(el("button", {type: "button", "data-copy-to": p, text: p === "a" ? "\u2190 Copy" : "Copy \u2192",
                                     "aria-label": "Copy " + f.file + " to the card in the " + (p === "a" ? "left" : "right") + " pane"}));
    }
    li.append(buttons);
    list.append(li);
  }
  if (!state.files.length) list.append(el("li", {class: "hint", text: "No files."}));
}

function paneSelect(p) {
  const sel = $("pane-" + p + "-select");
  sel.replaceChildren();
  const names = cardNames();
  if (!names.length) sel.append(el("option", {value: "", text: "(no cards)"}));
  for (const n of names) sel.append(el("option", {value: n, text: n}));
  if (state.reader.configured) sel.append(el("option", {value: READER, text: "card: (the card in the reader)"}));
  sel.value = state.panes[p];
}

// A colour band per save, so the eye follows a save across its blocks;
// every state also has its words and pattern.
function bandOf(first) { return "band-" + (first % 6); }

function blockCell(f, b, states, p) {
  const st = states[b - 1];
  const save = st.first ? saveAt(f, st.first) : null;
  const isFirst = save && st.first === b;
  const cell = el("div", {role: "gridcell", tabindex: "-1", "data-file": f.file, "data-block": b, "data-state": st.state,
                          "data-first": st.first || undefined, "data-part": st.first ? (isFirst ? "first" : "more") : undefined,
                          "data-pane": p, class: "block state-" + st.state + (st.first ? " " + bandOf(st.first) : "")});
  const stateWord = {used: "", deleted: "deleted", free: "free", damaged: "damaged", unformatted: "unformatted",
                     orphan: "left over"}[st.state] ?? st.state;
  let label = "Block " + b + ": ";
  cell.append(el("span", {class: "num", text: String(b)}));
  if (isFirst) {
    cell.draggable = true;
    if (save.icon_frames > 0) cell.append(iconStack(f.file, b, save.icon_frames, "icon"));
    else cell.append(el("span", {class: "icon none", "aria-hidden": "true", text: "?"}));
    cell.append(el("span", {class: "title", text: save.title || "(no title)"}));
    const n = (save.chain || [b]).length;
    cell.append(el("span", {class: "tag", text: (stateWord ? stateWord + ", " : "") + n + " block" + (n === 1 ? "" : "s")}));
    label += (stateWord ? stateWord + " " : "") + "save " + (save.title || "(no title)") + ", " + save.product_code +
             ", " + n + " block" + (n === 1 ? "" : "s");
  } else if (save) {
    cell.draggable = true;
    cell.append(el("span", {class: "link", "aria-hidden": "true", text: "\u21b3"}),
                el("span", {class: "tag", text: (stateWord ? stateWord + ", " : "") + "part of " + st.first}));
    label += (stateWord ? stateWord + " " : "") + "part of the save in block " + st.first + " (" + (save.title || "no title") + ")";
  } else {
    const mark = {damaged: "\u26a0 ", unformatted: "\u2205 ", orphan: "\u26a0 "}[st.state] || "";
    cell.append(el("span", {class: "tag", text: mark + stateWord}));
    label += stateWord;
  }
  const probs = (f.problems || []).filter(x => x.block === b).map(problemText);
  if (st.problem && !probs.includes(st.problem)) probs.unshift(st.problem);
  if (probs.length) {
    cell.append(el("span", {class: "warn-mark", "aria-hidden": "true", text: "\u26a0"}));
    cell.title = probs.join("; ");
    label += "; problem: " + probs.join("; ");
  }
  if (st.problem && st.state === "damaged") cell.title = st.problem;
  if (state.query && save && matches(save)) {
    cell.classList.add("match");
    label += " (matches the search)";
  }
  const sel = state.selected;
  const selected = sel && sel.file === f.file && sel.block === b;
  if (sel && sel.file === f.file && st.first && sel.block >= 1 &&
      blockStates(f)[sel.block - 1].first === st.first) cell.classList.add("same-save");
  cell.setAttribute("aria-selected", selected ? "true" : "false");
  cell.setAttribute("aria-label", label);
  return cell;
}

// An icon's frames stacked, one shown at a time (each frame loaded once).
function iconStack(file, block, frames, cls) {
  const stack = el("span", {class: cls + "-stack", "data-frames": frames, "data-frame": 1, "aria-hidden": "true"});
  for (let fr = 1; fr <= Math.min(frames, 3); fr++) {
    const img = el("img", {class: cls + (fr === 1 ? " on" : ""), alt: "", "data-frame": fr, draggable: false});
    img.addEventListener("error", () => stack.classList.add("broken"), {once: true});
    img.src = "/api/icon?" + q({file, block, frame: fr, v: file === READER ? "r" + state.readerGeneration : state.generation});
    stack.append(img);
  }
  return stack;
}

function drawPane(p) {
  paneSelect(p);
  const pane = $("pane-" + p);
  const body = pane.querySelector(".pane-body");
  body.replaceChildren();
  const name = state.panes[p];
  pane.dataset.file = name;
  const f = fileNamed(name);
  if (!f) {
    body.append(el("p", {class: "hint", text: name === READER ? "The card in the reader has not been read."
                                                              : "No card here: upload one or make a new blank card."}));
    if (name === READER)
      body.append(el("div", {class: "card-actions"},
                     el("button", {type: "button", id: "pane-" + p + "-reread", text: "Read the card's directory", "data-action": "reread"})));
    return;
  }
  const used = blockStates(f).filter(s => s.state === "used").length;
  const facts = el("p", {class: "card-facts"},
                   el("span", {text: f.format}),
                   f.signature ? el("span", {class: "sig sig-" + f.signature, text: "signature " + f.signature,
                                             title: SIGNATURE_WORDS[f.signature] || ""}) : null,
                   el("span", {text: used + " block" + (used === 1 ? "" : "s") + " used"}),
                   el("span", {text: f.free_blocks + " free"}));
  body.append(facts);
  if (f.note) body.append(el("p", {class: "note", text: "Note: " + f.note}));
  const states = blockStates(f);
  if (state.blocks.get(name) === null && name !== READER)
    body.append(el("p", {class: "hint", text: "Block states beyond the saves could not be read; free blocks are shown as the listing gives them."}));
  const grid = el("div", {role: "grid", class: "grid", "aria-label": "Blocks of " + shown(name), "data-file": name});
  for (let r = 0; r < BLOCKS / COLUMNS; r++) {
    const row = el("div", {role: "row", class: "grid-row"});
    for (let c = 1; c <= COLUMNS; c++) row.append(blockCell(f, r * COLUMNS + c, states, p));
    grid.append(row);
  }
  body.append(grid);
  // One tab stop per grid: the chosen block, else block 1.
  const sel = state.selected && state.selected.file === name ? state.selected.block : 1;
  const stop = grid.querySelector('[data-block="' + sel + '"]') || grid.querySelector("[data-block]");
  if (stop) stop.tabIndex = 0;

  const probs = f.problems || [];
  if (probs.length) {
    const ul = el("ul", {class: "problems", "aria-label": "Problems of " + name});
    for (const x of probs)
      ul.append(el("li", {text: "\u26a0 " + (x.block ? "Block " + x.block : "Card header") + ": " + problemText(x)}));
    body.append(ul);
  } else {
    body.append(el("p", {class: "no-problems", text: "\u2713 No problems found."}));
  }
  const actions = el("div", {class: "card-actions"});
  const id = "pane-" + p;
  if (name !== READER) {
    actions.append(el("button", {type: "button", id: id + "-repair", text: "Repair\u2026", "data-action": "repair"}),
                   el("button", {type: "button", id: id + "-undo", text: "Undo\u2026", "data-action": "undo",
                                 "aria-label": "Undo kvweb's last change to " + name, title: "Undo kvweb's last change to " + name}));
    const fmt = el("select", {id: id + "-convert-format", "aria-label": "Format to convert " + name + " to"});
    for (const [v, t] of [["raw", "raw .mcr"], ["gme", ".gme"], ["vgs", ".mem"], ["vmp", ".VMP"], ["mcx", ".mcx"]])
      fmt.append(el("option", {value: v, text: t}));
    actions.append(el("span", {class: "convert"}, el("label", {for: id + "-convert-format", text: "Convert to"}), fmt,
                   el("button", {type: "button", id: id + "-convert", text: "Download", "data-action": "convert",
                                            "aria-label": "Download " + name + " converted"})));
  } else {
    actions.append(el("button", {type: "button", id: id + "-repair", text: "Repair\u2026", "data-action": "repair"}),
                   el("button", {type: "button", id: id + "-reread", text: "Read the directory again", "data-action": "reread"}));
  }
  body.append(actions);
}

function describeSave(f, s, single) {
  const dl = el("dl", {class: "facts"});
  const row = (k, v) => dl.append(el("dt", {text: k}), el("dd", {text: v}));
  row("Title", s.title || "(no title)");
  row("Product code", s.product_code || "");
  row("File name", s.file_name || "");
  if (s.territory) row("Territory", s.territory);
  row("Size", s.size + " bytes");
  const chain = s.chain || [s.block];
  row("Blocks", single ? String(chain.length) : chain.join(", "));
  row("State", s.state || "used");
  if (s.icon_frames !== undefined) row("Icon frames", String(s.icon_frames));
  return dl;
}

// The panel's words while nothing is chosen (the page's own, kept at the
// first drawing to be put back whenever the choice goes).
let detailsHint = null;

function drawDetails() {
  const box = $("details"), body = $("details-body"), actions = $("details-actions");
  if (!detailsHint) detailsHint = [...body.childNodes].map(n => n.cloneNode(true));
  const sel = state.selected;
  const f = sel && fileNamed(sel.file);
  if (!f) {
    delete box.dataset.file;
    delete box.dataset.block;
    body.replaceChildren(...detailsHint.map(n => n.cloneNode(true)));
    actions.hidden = true;
    return;
  }
  box.dataset.file = sel.file;
  box.dataset.block = String(sel.block);
  body.replaceChildren();
  if (!isCard(f)) {
    // A single-save file: its save, and the cards it can be copied to.
    body.append(el("p", {class: "where", text: sel.file + " (a single save, " + f.format +
                                                (f.signature ? ", signature " + f.signature : "") + ")"}));
    if (f.signature) body.append(el("p", {class: "sig sig-" + f.signature, text: "Signature " + f.signature + ". " +
                                                                             (SIGNATURE_WORDS[f.signature] || "")}));
    if (f.save) body.append(describeSave(f, f.save, true));
    for (const x of f.problems || []) body.append(el("p", {class: "problem", text: "\u26a0 " + problemText(x)}));
    actions.hidden = true;
    return;
  }
  const st = blockStates(f)[sel.block - 1];
  const save = st.first ? saveAt(f, st.first) : null;
  body.append(el("p", {class: "where", text: (sel.file === READER ? "The card in the reader" : sel.file) + ", block " + sel.block +
                        (save && st.first !== sel.block ? " (part of the save in block " + st.first + ")" : "")}));
  if (save) {
    const head = el("div", {class: "details-head"});
    if (save.icon_frames > 0) head.append(iconStack(sel.file, save.block, save.icon_frames, "big-icon"));
    head.append(describeSave(f, save));
    body.append(head);
  } else {
    body.append(el("p", {text: "This block holds no save: " + ({free: "it is free", unformatted: "it was never formatted",
      damaged: "its directory frame is damaged", orphan: "it is left over from a save no chain reaches"}[st.state] || st.state) + "."}));
  }
  const probs = (f.problems || []).filter(x => save ? (save.chain || [save.block]).includes(x.block) : x.block === sel.block);
  if (st.problem) body.append(el("p", {class: "problem", text: "\u26a0 " + st.problem}));
  for (const x of probs) body.append(el("p", {class: "problem", text: "\u26a0 Block " + x.block + ": " + problemText(x)}));
  actions.hidden = !save;
  if (save) {
    const other = otherPaneFile(sel.file);
    $("act-copy").disabled = !other;
    $("act-copy").textContent = other ? "Copy to " + shown(other) : "Copy to the other card (show one in the other pane)";
    $("act-delete").disabled = save.state === "deleted";
    $("act-undelete").disabled = save.state !== "deleted";
  }
}

function otherPaneFile(file) {
  const p = PANES.find(x => state.panes[x] === file) || state.lastPane;
  const o = state.panes[p === "a" ? "b" : "a"];
  return o && o !== file && fileNamed(o) ? o : "";
}

// ---------------------------------------------------------------- icons

let iconTick = 0;
function animateIcons() {
  iconTick++;
  for (const stack of document.querySelectorAll("[data-frames]")) {
    const n = stack.children.length;
    if (n < 2) continue;
    const fr = (iconTick % n) + 1;
    stack.dataset.frame = String(fr);
    for (const img of stack.children) img.classList.toggle("on", Number(img.dataset.frame) === fr);
  }
}

// ---------------------------------------------------------------- search

function matches(s) {
  const t = state.query;
  return !!t && ((s.title || "").toLowerCase().includes(t) || (s.product_code || "").toLowerCase().includes(t) ||
                 ((s.product_code || "") + (s.file_name || "")).toLowerCase().includes(t));
}

function searchHits() {
  const hits = [];
  const all = state.files.slice();
  if (state.readerCard) all.push(state.readerCard);
  for (const f of all) {
    if (isCard(f)) { for (const s of f.saves) if (matches(s)) hits.push({file: f.file, block: s.block, save: s}); }
    else if (f.save && matches(f.save)) hits.push({file: f.file, block: 0, save: f.save});
  }
  return hits;
}

function drawSearch() {
  const ul = $("search-results");
  ul.replaceChildren();
  if (!state.query) { ul.hidden = true; return; }
  ul.hidden = false;
  const hits = searchHits();
  if (!hits.length) ul.append(el("li", {class: "hint", text: "No save's title or product code holds \u201c" + $("search").value + "\u201d."}));
  for (const h of hits) {
    const li = el("li", {"data-file": h.file, "data-block": h.block || undefined, tabindex: "0", role: "button"},
                  el("span", {class: "title", text: h.save.title || "(no title)"}),
                  el("span", {class: "code", text: h.save.product_code || ""}),
                  el("span", {class: "in", text: h.file + (h.block ? ", block " + h.block : " (single save)") +
                                                 (h.save.state === "deleted" ? ", deleted" : "")}));
    ul.append(li);
  }
}

function openHit(li) {
  const file = li.dataset.file, block = Number(li.dataset.block || 0);
  const f = fileNamed(file);
  if (!isCard(f)) {
    state.selected = {file, block: 0};
    drawDetails();
    const item = document.querySelector('#files li[data-file="' + CSS.escape(file) + '"] button');
    if (item) item.focus();
    return;
  }
  if (!PANES.some(p => state.panes[p] === file)) showInPane(state.lastPane, file).then(() => selectBlock(file, block, true));
  else selectBlock(file, block, true);
}

// ---------------------------------------------------------------- questions

// The question dialog: resolves to {ok, value, option}. Escape or Cancel is no.
function ask({text, ok = "OK", input, inputLabel, plan, look, option, onOption, danger}) {
  const d = $("ask");
  $("ask-text").textContent = text;
  $("ask-ok").textContent = ok;
  $("ask-ok").classList.toggle("danger", !!danger);
  const lookBox = $("ask-look");
  lookBox.hidden = !look;
  lookBox.textContent = look || "";
  setPlan(plan);
  $("ask-option").hidden = !option;
  $("ask-option-text").textContent = option || "";
  $("ask-option-box").checked = false;
  $("ask-option-box").onchange = onOption ? () => onOption($("ask-option-box").checked) : null;
  const inputBox = $("ask-input");
  $("ask-input-label").hidden = input === undefined;
  $("ask-input-text").textContent = inputLabel || "Name";
  inputBox.value = input || "";
  const back = document.activeElement;
  return new Promise(resolve => {
    const done = okay => {
      d.removeEventListener("close", onClose);
      $("ask-cancel").onclick = null;
      $("ask-form").onsubmit = null;
      if (d.open) d.close();
      if (back && back.isConnected) back.focus();
      resolve({ok: okay, value: inputBox.value.trim(), option: $("ask-option-box").checked});
    };
    const onClose = () => done(false);
    d.addEventListener("close", onClose);
    $("ask-cancel").onclick = () => done(false);
    $("ask-form").onsubmit = e => { e.preventDefault(); done(true); };
    d.showModal();
    if (input !== undefined) { inputBox.focus(); inputBox.select(); }
    else (danger ? $("ask-cancel") : $("ask-ok")).focus();
  });
}

function setPlan(plan) {
  const ul = $("ask-plan");
  ul.replaceChildren();
  ul.hidden = !plan;
  for (const item of plan || []) ul.append(el("li", {text: item}));
}

// ---------------------------------------------------------------- actions

// A change: the request, the server's sentence, the listing again.
async function change(path, body, opts = {}) {
  const r = await api("POST", path, body, opts.raw);
  const warnings = r.data && Array.isArray(r.data.warnings) ? r.data.warnings : [];
  const note = r.data && typeof r.data.note === "string" && r.data.note && !(r.message || "").includes(r.data.note) ? [r.data.note] : [];
  say(warnings.concat([r.message || (r.ok ? "Done." : "Refused.")], note).join(" "), r.ok);
  if (r.ok || opts.refreshAlways) await refresh(true, opts.reader);
  return r;
}

function saveNameOf(file, block) {
  const s = saveAt(fileNamed(file), block);
  return s ? "\u201c" + (s.title || s.product_code + s.file_name) + "\u201d" : "the save";
}

async function importSave(target, source) {
  // source: {file, block} from a card, or {save: NAME} a single-save file
  const body = source.save ? {card: target, save: source.save} : {card: target, from: source.file, block: source.block};
  if (target === (source.file || source.save)) { say("The save is on that card already.", false); return; }
  let r = await change("/api/import", body, {reader: target === READER});
  if (!r.ok && r.status === 409 && (r.data && (r.data.exists || r.data.same_name) || /same directory name/.test(r.message))) {
    // The server's sentence stays in the status line; the question in words of the page.
    const a = await ask({text: shown(target) + " holds a save of that name already (a console keeps one save of a name). " +
                               "Replace it with this one? The save there is marked deleted (Undelete or Undo bring it back).",
                         ok: "Replace", danger: true});
    if (a.ok) r = await change("/api/import", Object.assign(body, {replace: true}), {reader: target === READER});
  }
  const placed = r.ok && r.data && (r.data.blocks || r.data.placed);
  if (Array.isArray(placed) && placed.length) selectBlock(target, placed[0], false);
}

async function deleteSave(file, block) {
  const s = saveAt(fileNamed(file), block);
  if (!s || s.state === "deleted") return say("Block " + block + " of " + file + " begins no save in use.", false);
  const a = await ask({text: "Delete the save " + saveNameOf(file, block) + " (block " + block + ") on " + shown(file) +
                             "? Undelete brings it back as long as its blocks are not reused.", ok: "Delete", danger: true});
  if (a.ok) await change("/api/delete", {card: file, block}, {reader: file === READER});
}

async function undeleteSave(file, block) {
  await change("/api/undelete", {card: file, block}, {reader: file === READER});
}

async function repairCard(file) {
  let freeOrphans = false;
  const plan = () => api("POST", "/api/repair", {card: file, free_orphans: freeOrphans, write: false});
  const lines = d => (d.changes || []).map(c => (c.block ? "Block " + c.block + ": " : "") + (c.text || ""))
                      .concat((d.left || []).map(t => "Left as it is: " + (typeof t === "string" ? t : t.text || "")));
  const question = d => {
    const n = (d.changes || []).length;
    return n ? "Repair " + shown(file) + ": " + n + " change" + (n === 1 ? "" : "s") + " to its directory, listed below. " +
               "The saves' data blocks are not touched; " +
               (file === READER ? "the frames replaced are kept in a backup file in the directory." : "Undo puts the card back.")
             : "Nothing in the directory of " + shown(file) + " needs changing as it stands" +
               ((d.left || []).length ? "; what is left as it is is listed below." : ".");
  };
  let r = await plan();
  if (!r.ok || !r.data) return say(r.message || "The repair could not be planned.", false);
  if (!(r.data.changes || []).length && !(r.data.left || []).length) return say(r.message || "Nothing to repair.", true);
  const okButton = $("ask-ok");
  const asked = ask({text: question(r.data), ok: "Repair", plan: lines(r.data), danger: true,
                     option: (r.data.left || []).length ? "Also free the blocks no save's chain reaches" : undefined,
                     onOption: async on => {
                       freeOrphans = on;
                       const again = await plan();
                       if (!again.ok || !again.data) return say(again.message || "The repair could not be planned.", false);
                       r = again;
                       setPlan(lines(again.data));
                       $("ask-text").textContent = question(again.data);
                       okButton.disabled = !(again.data.changes || []).length;
                     }});
  okButton.disabled = !(r.data.changes || []).length;
  const a = await asked;
  okButton.disabled = false;
  if (!a.ok) return say("Nothing changed: the repair was not confirmed.", true);
  // The plan shown goes along: the server writes nothing when the card
  // would now need another.
  await change("/api/repair", {card: file, free_orphans: freeOrphans, write: true, changes: r.data.changes || []},
               {reader: file === READER});
}

async function undoCard(file) {
  const a = await ask({text: "Put " + file + " back as it was before kvweb's last change to it? The change is then gone.",
                       ok: "Undo the last change", danger: true});
  if (a.ok) await change("/api/undo", {card: file});
}

// A download: fetched first, so a refusal shows as a sentence instead of
// a file of error text; then saved under the server's file name.
async function fetchDownload(path, fallbackName) {
  say("Preparing the download\u2026", true);
  let res;
  try {
    res = await fetch(path, {credentials: "same-origin"});
  } catch (e) {
    return say("kvweb did not answer (" + e.message + "). Is it still running?", false);
  }
  if (!res.ok) {
    const type = res.headers.get("Content-Type") || "";
    let message = "";
    try { message = type.includes("json") ? (await res.json()).message : (await res.text()).trim(); } catch (e) { message = ""; }
    return say(message || "The download was refused (" + res.status + ").", false);
  }
  let name = fallbackName;
  const cd = res.headers.get("Content-Disposition") || "";
  const m = /filename\*=UTF-8''([^;]+)/i.exec(cd) || /filename="([^"]*)"/i.exec(cd) || /filename=([^;]+)/i.exec(cd);
  if (m) { try { name = decodeURIComponent(m[1]); } catch (e) { name = m[1]; } }
  const blob = await res.blob();
  const a = el("a", {download: name});
  a.href = URL.createObjectURL(blob);
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 60000);
  say("Downloaded " + name + " (" + blob.size + " bytes).", true);
}

function exportSave(file, block, format) {
  const s = saveAt(fileNamed(file), block);
  const base = s ? (s.product_code + s.file_name).replace(/[^A-Za-z0-9._-]/g, "_") : "save";
  return fetchDownload("/api/export?" + q({file, block, format}), base + (format === "psv" ? ".PSV" : "." + format));
}

function convertCard(file, format) {
  const ext = {raw: ".mcr", gme: ".gme", vgs: ".mem", vmp: ".VMP", mcx: ".mcx"}[format] || "." + format;
  return fetchDownload("/api/convert?" + q({file, format}), file.replace(/\.[^.]*$/, "") + ext);
}

async function uploadFiles(list) {
  for (const file of list) {
    const put = replace => api("POST", "/api/upload?" + q(replace ? {name: file.name, replace: 1} : {name: file.name}), file, true);
    say("Uploading " + file.name + "\u2026", true);
    let r = await put(false);
    if (!r.ok && r.data && r.data.exists) {
      const a = await ask({text: file.name + " exists in the directory already. Replace it with the file you chose? " +
                                 (isCard(fileNamed(file.name)) ? "Undo on that card brings the old one back."
                                                               : "The file there now is then gone."),
                           ok: "Replace", danger: true});
      if (!a.ok) { say("Nothing changed: " + file.name + " was kept as it was.", true); continue; }
      r = await put(true);
    }
    say(r.message || (r.ok ? "Uploaded " + file.name + "." : "The upload was refused."), r.ok);
    if (r.ok) {
      await refresh(true);
      const f = fileNamed(file.name);
      if (isCard(f) && !PANES.some(p => state.panes[p] === file.name)) await showInPane(state.lastPane, file.name, true);
    }
  }
}

async function newCard() {
  const a = await ask({text: "Make a new blank card in the directory. Its name's ending picks the format: .mcr raw, " +
                             ".gme, .mem (VGS), .vmp (PSP), .mcx.", ok: "Make the card", input: "new.mcr", inputLabel: "File name"});
  if (!a.ok) return;
  if (!a.value) return say("No card made: give it a file name.", false);
  const r = await change("/api/new", {name: a.value});
  if (r.ok) await showInPane(state.lastPane, a.value, true);
}

// ---------------------------------------------------------------- the reader

async function loadReader() {
  const r = await api("GET", "/api/reader");
  state.reader = r.ok && r.data ? r.data : {configured: false, name: "", busy: false};
}

function drawReader() {
  const box = $("reader");
  box.hidden = !state.reader.configured;
  if (!state.reader.configured) return;
  $("reader-name").textContent = (state.reader.name || "A card reader is configured.") + (state.reader.busy ? " (busy)" : "");
  const sel = $("reader-write-file"), keep = sel.value;
  sel.replaceChildren();
  for (const n of cardNames()) sel.append(el("option", {value: n, text: n}));
  if (cardNames().includes(keep)) sel.value = keep;
  else if (state.panes.a && state.panes.a !== READER) sel.value = state.panes.a;
  $("reader-write").disabled = !cardNames().length || state.jobRunning;
}

// One reader job at a time: its buttons wait while one runs.
function setReaderButtons(on) {
  for (const id of ["reader-show", "reader-read", "reader-write"]) $(id).disabled = !on;
}

// A reader job's progress, from the server's events, until its end.
function follow(job, what) {
  return new Promise(resolve => {
    state.jobRunning = true;
    setReaderButtons(false);
    resetProgress();
    showProgress(0, 0, what);
    const src = new EventSource("/api/events?" + q({job}));
    let ended = false;
    src.addEventListener("progress", e => {
      try {
        const d = JSON.parse(e.data);
        showProgress(d.done, d.total, d.what || what);
      } catch (err) { /* a line we do not know: keep the bar */ }
    });
    src.addEventListener("end", e => {
      ended = true;
      src.close();
      let d = {ok: false, message: "The reader's job ended without a word."};
      try { d = JSON.parse(e.data); } catch (err) { /* keep the default */ }
      state.jobRunning = false;
      setReaderButtons(true);
      if (!d.ok) failProgress();
      say(d.message || (d.ok ? "Done." : "Failed."), !!d.ok, true);
      resolve(d);
    });
    src.onerror = () => {
      if (ended) return;
      src.close();
      state.jobRunning = false;
      setReaderButtons(true);
      say("The progress of the reader's job could not be followed (the connection to kvweb ended). " +
          "Look at the directory before trying again.", false);
      resolve({ok: false});
    };
  });
}

async function readCard() {
  const stamp = new Date().toISOString().slice(0, 10);
  const a = await ask({text: "Read the whole card in the reader into a new file in the directory.", ok: "Read the card",
                       input: "card-" + stamp + ".mcr", inputLabel: "File name"});
  if (!a.ok) return;
  if (!a.value) return say("Nothing read: give the file a name.", false);
  let r = await api("POST", "/api/reader/read", {name: a.value});
  if (!r.ok && r.status === 409 && r.data && r.data.exists) {
    const b = await ask({text: r.message + " Replace " + a.value + " with what is read from the card?", ok: "Replace", danger: true});
    if (!b.ok) return say("Nothing read: " + a.value + " was kept as it was.", true);
    r = await api("POST", "/api/reader/read", {name: a.value, replace: true});
  }
  if (!r.ok || !r.data || r.data.job === undefined) return say(r.message || "The card could not be read.", false);
  say("Reading the card in the reader into " + a.value + "\u2026", true);
  const end = await follow(r.data.job, "Reading the card");
  await loadReader();
  await refresh(true);
  if (end.ok && isCard(fileNamed(a.value))) await showInPane(state.lastPane, a.value, true);
}

async function writeCard() {
  const file = $("reader-write-file").value;
  if (!file) return say("Choose a card file to write first.", false);
  say("Looking at the card in the reader\u2026", true);
  const look = await api("POST", "/api/reader/look", {file});
  if (!look.ok) return say(look.message || "The card in the reader could not be read.", false);
  const differ = look.data.differ;
  const a = await ask({text: "Write " + file + " to the card in the reader? This is what is on the card now" +
                             (differ !== undefined ? "; " + differ + " frame" + (differ === 1 ? "" : "s") + " differ and will be written" : "") +
                             ". A backup of the card is written into the directory first.",
                       look: look.data.text || "", ok: "Write to the card", danger: true});
  if (!a.ok) return say("Nothing written: the card in the reader is as it was.", true);
  const r = await api("POST", "/api/reader/write", {file, confirm: true});
  if (!r.ok || !r.data || r.data.job === undefined) return say(r.message || "The card could not be written.", false);
  say("Writing " + file + " to the card in the reader\u2026", true);
  await follow(r.data.job, "Writing the card");
  await loadReader();
  await refresh(true, true);
}

// ---------------------------------------------------------------- panes and selection

async function showInPane(p, name, keepMessage) {
  state.panes[p] = name;
  // The details follow what the panes show: a save of a card no pane shows
  // any more is no longer the chosen one.
  const sel = state.selected;
  if (sel && sel.block > 0 && !PANES.some(x => state.panes[x] === sel.file)) state.selected = null;
  state.lastPane = p;
  if (name === READER) {
    say("Reading the directory of the card in the reader\u2026", true);
    if (await loadReaderCard()) say("The card in the reader: " + state.readerCard.saves.length + " save(s).", true);
    keepMessage = true;
  } else if (!state.blocks.has(name)) {
    await loadBlocks(name);
  }
  drawAll();
  if (!keepMessage) say("Showing " + name + " in the " + (p === "a" ? "left" : "right") + " pane.", true);
}

// On a phone the details are below both cards: brought into view.
function showDetailsOnPhone() {
  if (window.matchMedia("(max-width: 700px)").matches) $("details").scrollIntoView({block: "nearest"});
}

function selectBlock(file, block, focus) {
  if (!block) return;
  state.selected = {file, block};
  const p = PANES.find(x => state.panes[x] === file);
  if (p) state.lastPane = p;
  const chosen = cellOf(file, block);
  const first = chosen ? chosen.dataset.first : undefined;
  for (const c of document.querySelectorAll(".block")) {
    const on = c.dataset.file === file && Number(c.dataset.block) === block;
    c.setAttribute("aria-selected", on ? "true" : "false");
    c.classList.toggle("same-save", !!first && c.dataset.file === file && c.dataset.first === first);
  }
  drawDetails();
  if (focus) showDetailsOnPhone();
  const cell = cellOf(file, block);
  if (cell) {
    for (const c of cell.closest(".grid").querySelectorAll(".block")) c.tabIndex = -1;
    cell.tabIndex = 0;
    if (focus) cell.focus();
  }
}

function cellOf(file, block) {
  return document.querySelector('.block[data-file="' + CSS.escape(file) + '"][data-block="' + block + '"]');
}

// The save a block belongs to (its first block), or 0.
function firstOf(cell) { return Number(cell.dataset.first || 0); }

function selectedSave() {
  const sel = state.selected;
  if (!sel) return null;
  const f = fileNamed(sel.file);
  if (!f) return null;
  const st = blockStates(f)[sel.block - 1];
  return st.first ? {file: sel.file, block: st.first} : null;
}

// ---------------------------------------------------------------- events

function onGridKey(e) {
  const cell = e.target.closest(".block");
  if (!cell) return;
  const b = Number(cell.dataset.block), file = cell.dataset.file;
  let to = 0;
  switch (e.key) {
  case "ArrowRight": to = b < BLOCKS ? b + 1 : b; break;
  case "ArrowLeft": to = b > 1 ? b - 1 : b; break;
  case "ArrowDown": to = b + COLUMNS <= BLOCKS ? b + COLUMNS : b; break;
  case "ArrowUp": to = b - COLUMNS >= 1 ? b - COLUMNS : b; break;
  case "Home": to = e.ctrlKey ? 1 : b - ((b - 1) % COLUMNS); break;
  case "End": to = e.ctrlKey ? BLOCKS : b - ((b - 1) % COLUMNS) + COLUMNS - 1; break;
  case "Enter": case " ": selectBlock(file, b, true); e.preventDefault(); return;
  case "Delete": case "Backspace":
    selectBlock(file, b, true);
    if (firstOf(cell)) deleteSave(file, firstOf(cell));
    e.preventDefault();
    return;
  default: {
    const k = e.key.toLowerCase();
    if (e.ctrlKey || e.altKey || e.metaKey || !firstOf(cell)) return;
    if (k === "u") { selectBlock(file, b, true); undeleteSave(file, firstOf(cell)); }
    else if (k === "c") { selectBlock(file, b, true); copySelected(); }
    else if (k === "e") { selectBlock(file, b, true); exportSave(file, firstOf(cell), $("export-format").value); }
    else return;
    e.preventDefault();
    return;
  }
  }
  e.preventDefault();
  const next = cellOf(file, to);
  if (next) {
    for (const c of cell.closest(".grid").querySelectorAll(".block")) c.tabIndex = -1;
    next.tabIndex = 0;
    next.focus();
  }
}

function copySelected() {
  const s = selectedSave();
  if (!s) return say("Choose a save first.", false);
  const other = otherPaneFile(s.file);
  if (!other) return say("Show another card in the other pane to copy the save to.", false);
  importSave(other, s);
}

const DRAG_TYPE = "application/x-kvweb-save";
let dragFrom = null; // the card a save is being dragged from: it takes no drop of its own save
document.addEventListener("dragend", () => { dragFrom = null; });

// A pane: the choice of its card, then the card.
function makePane(p) {
  const pane = $("pane-" + p), word = p === "a" ? "Left" : "Right";
  pane.append(el("div", {class: "pane-head"}, el("label", {for: "pane-" + p + "-select", text: word + " card"}),
                 el("select", {id: "pane-" + p + "-select", class: "pane-select"})),
              el("div", {class: "pane-body"}));
  return pane;
}

function wire() {
  for (const p of PANES) {
    const pane = makePane(p);
    $("pane-" + p + "-select").addEventListener("change", e => showInPane(p, e.target.value));
    pane.addEventListener("click", e => {
      state.lastPane = p;
      const cell = e.target.closest(".block");
      if (cell) { selectBlock(cell.dataset.file, Number(cell.dataset.block), true); return; }
      const btn = e.target.closest("button[data-action]");
      if (!btn) return;
      const file = state.panes[p];
      const action = btn.dataset.action;
      if (action === "repair") repairCard(file);
      else if (action === "undo") undoCard(file);
      else if (action === "convert") convertCard(file, $("pane-" + p + "-convert-format").value);
      else if (action === "reread") showInPane(p, READER);
    });
    pane.addEventListener("focusin", () => { state.lastPane = p; });
    pane.addEventListener("keydown", onGridKey);
    pane.addEventListener("dragstart", e => {
      const cell = e.target.closest(".block");
      if (!cell || !firstOf(cell)) return;
      dragFrom = cell.dataset.file;
      e.dataTransfer.setData(DRAG_TYPE, JSON.stringify({file: cell.dataset.file, block: firstOf(cell)}));
      e.dataTransfer.setData("text/plain", cell.dataset.file + " block " + firstOf(cell));
      e.dataTransfer.effectAllowed = "copy";
    });
    pane.addEventListener("dragover", e => {
      const types = Array.from(e.dataTransfer.types);
      if (types.includes(DRAG_TYPE) && state.panes[p] && dragFrom !== state.panes[p]) {
        e.preventDefault();
        e.stopPropagation();
        e.dataTransfer.dropEffect = "copy";
        pane.classList.add("drop-target");
      }
    });
    pane.addEventListener("dragleave", e => { if (!pane.contains(e.relatedTarget)) pane.classList.remove("drop-target"); });
    pane.addEventListener("drop", e => {
      pane.classList.remove("drop-target");
      const data = e.dataTransfer.getData(DRAG_TYPE);
      if (!data || !state.panes[p]) return;
      e.preventDefault();
      e.stopPropagation();
      let source;
      try { source = JSON.parse(data); } catch (err) { return; }
      importSave(state.panes[p], source);
    });
  }

  $("files").addEventListener("click", e => {
    const btn = e.target.closest("button");
    if (!btn) return;
    const file = btn.closest("li").dataset.file;
    if (btn.dataset.details) { state.selected = {file, block: 0}; drawDetails(); showDetailsOnPhone(); }
    else if (btn.dataset.show) showInPane(btn.dataset.show, file);
    else if (btn.dataset.copyTo) {
      const target = state.panes[btn.dataset.copyTo];
      if (!target) return say("No card in that pane to copy the save to.", false);
      importSave(target, {save: file});
    }
  });
  $("files").addEventListener("dragstart", e => {
    const li = e.target.closest("li[data-kind=save]");
    if (!li) return;
    dragFrom = li.dataset.file;
    e.dataTransfer.setData(DRAG_TYPE, JSON.stringify({save: li.dataset.file}));
    e.dataTransfer.setData("text/plain", li.dataset.file);
    e.dataTransfer.effectAllowed = "copy";
  });

  $("act-copy").addEventListener("click", copySelected);
  $("act-delete").addEventListener("click", () => { const s = selectedSave(); if (s) deleteSave(s.file, s.block); });
  $("act-undelete").addEventListener("click", () => { const s = selectedSave(); if (s) undeleteSave(s.file, s.block); });
  $("act-export").addEventListener("click", () => { const s = selectedSave(); if (s) exportSave(s.file, s.block, $("export-format").value); });

  const search = $("search");
  search.addEventListener("input", () => {
    state.query = search.value.trim().toLowerCase();
    drawFiles();
    for (const p of PANES) drawPane(p);
    drawSearch();
  });
  search.addEventListener("keydown", e => {
    if (e.key === "Escape") { search.value = ""; search.dispatchEvent(new Event("input")); }
    else if (e.key === "ArrowDown") { const first = $("search-results").querySelector("li[data-file]"); if (first) { first.focus(); e.preventDefault(); } }
  });
  $("search-results").addEventListener("click", e => { const li = e.target.closest("li[data-file]"); if (li) openHit(li); });
  $("search-results").addEventListener("keydown", e => {
    const li = e.target.closest("li[data-file]");
    if (!li) return;
    if (e.key === "Enter" || e.key === " ") { openHit(li); e.preventDefault(); }
    else if (e.key === "ArrowDown" && li.nextElementSibling) { li.nextElementSibling.focus(); e.preventDefault(); }
    else if (e.key === "ArrowUp") { (li.previousElementSibling || search).focus(); e.preventDefault(); }
  });

  $("upload-button").addEventListener("click", () => $("upload-input").click());
  $("upload-input").addEventListener("change", e => {
    const list = Array.from(e.target.files || []);
    e.target.value = "";
    if (list.length) uploadFiles(list);
  });
  $("new-card").addEventListener("click", newCard);
  $("reload").addEventListener("click", async () => { await loadReader(); await refresh(false, true); });
  // Back to the page: the directory may have changed beside kvweb.
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible" && !state.jobRunning && !$("ask").open) refresh(true);
  });

  // Files from the desktop, dropped anywhere.
  let depth = 0;
  const cover = $("drop-cover");
  const hasFiles = e => e.dataTransfer && Array.from(e.dataTransfer.types).includes("Files");
  document.addEventListener("dragenter", e => { if (hasFiles(e)) { depth++; cover.hidden = false; } });
  document.addEventListener("dragleave", e => { if (hasFiles(e) && --depth <= 0) { depth = 0; cover.hidden = true; } });
  document.addEventListener("dragover", e => { if (hasFiles(e)) { e.preventDefault(); e.dataTransfer.dropEffect = "copy"; } });
  document.addEventListener("drop", e => {
    depth = 0;
    cover.hidden = true;
    if (!hasFiles(e)) return;
    e.preventDefault();
    const list = Array.from(e.dataTransfer.files || []);
    if (list.length) uploadFiles(list);
  });

  $("reader-show").addEventListener("click", () => showInPane("b", READER));
  $("reader-read").addEventListener("click", readCard);
  $("reader-write").addEventListener("click", writeCard);

  const reduce = window.matchMedia && window.matchMedia("(prefers-reduced-motion: reduce)");
  setInterval(() => { if (!(reduce && reduce.matches)) animateIcons(); }, ICON_FRAME_MS);
}

async function start() {
  wire();
  await loadReader();
  await refresh(false);
}

start();
