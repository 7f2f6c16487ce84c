// A card owner's journey in the browser, with no terminal after kvweb is
// started: the card in the (simulated serial) reader read into a file named
// on the page, a save dragged from an emulator's card (a PSP .vmp made by
// kvimage convert) onto it, the file written back to the card, the card
// shown. Then the same write with the card failing mid-write, and a read
// that fails midway: the page says what kvload and kvsave say, and nothing
// in the directory is lost. Everything is done through the page; the files
// are checked outside the browser afterwards. Screenshots of each step in
// BUILD/browser-screenshots/journey-*.png.
//
//   node tests/browser/journey.test.mjs BUILD_DIR
import { spawnSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import * as harness from "./harness.mjs";
import { answer, bin, changed, launchBrowser, progressDone, shots, show, startKvweb, tool } from "./harness.mjs";

const work = mkdtempSync(join(tmpdir(), "kvweb-journey-"));
const scratch = join(work, "scratch");
mkdirSync(scratch);
// The card in the reader before anything is done: kvmkcard's lister card
// (saves, a deleted one, free blocks). The emulator's card: kvmkcard's demo
// card as a PSP writes it.
const readerCard = join(scratch, "reader-card.mcr");
tool("kvmkcard", ["lister", readerCard]);
const original = readFileSync(readerCard);
tool("kvmkcard", ["demo", join(scratch, "demo.mcr")]);
const emulatorCard = join(scratch, "SCEVMC0.VMP");
tool("kvimage", ["convert", join(scratch, "demo.mcr"), emulatorCard]);
// The save that travels: the emulator card's first, as kvimage exports it.
tool("kvimage", ["export", emulatorCard, "1", join(scratch, "travel.mcs")]);
const travel = JSON.parse(tool("kvimage", ["list", "--json", join(scratch, "travel.mcs")])).save;
// What the dump becomes with it: kvimage import on a copy of the card; the
// block the save lands in.
const wantedFile = join(scratch, "wanted.mcr");
copyFileSync(readerCard, wantedFile);
tool("kvimage", ["import", wantedFile, join(scratch, "travel.mcs")]);
const wanted = readFileSync(wantedFile);
const placed = JSON.parse(tool("kvimage", ["list", "--json", wantedFile])).saves.find(s => s.title === travel.title).block;

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  rmSync(work, { recursive: true, force: true });
});

// A fresh place for one journey: DIR holding the emulator's card, the card
// file behind the simulated reader (outside DIR, a copy of the card as it
// was), and kvweb started on DIR with KORVANE_PORT naming the reader.
async function journeyPlace(name, options = "") {
  const place = join(work, name);
  const dir = join(place, "cards");
  mkdirSync(dir, { recursive: true });
  copyFileSync(emulatorCard, join(dir, "SCEVMC0.VMP"));
  const card = join(place, "in-the-reader.mcr");
  copyFileSync(readerCard, card);
  const port = `serial-sim:card=${card}${options}`;
  const server = await startKvweb(dir, [], { KORVANE_PORT: port }, place);
  return { place, dir, card, port, server };
}

// What a tool run on the same simulated reader prints, in its own folder,
// off a terminal: its lines and its status. Each start of the simulated
// reader has a pseudo-terminal of its own: its name is left out.
const anyTerminal = text => text.replace(/\/dev\/pts\/\d+/g, "/dev/pts/N");
function onTheReader(name, args, port, cwd) {
  mkdirSync(cwd, { recursive: true });
  const r = spawnSync(join(bin, name), args, { cwd, encoding: "utf8", env: { ...process.env, KORVANE_PORT: port } });
  return { status: r.status, lines: anyTerminal(r.stdout + r.stderr).split("\n"), said: r.stdout + r.stderr };
}

// The directory's files, name -> bytes.
function filesOf(dir) {
  return new Map(readdirSync(dir).sort().map(n => [n, readFileSync(join(dir, n))]));
}

// The page's sentence once it has said something that is not progress.
async function sentence(page, ok) {
  await page.waitForFunction(want => {
    const m = document.getElementById("message");
    return m.dataset.ok === String(want) && !m.textContent.endsWith("\u2026") && m.textContent.length > 0;
  }, ok);
  return page.textContent("#message");
}

// Through the page: the card in the reader read into `name` (typed into
// the question), the bar to 100 %.
async function readTheCard(page, name, shot) {
  await page.waitForSelector("#reader:not([hidden])");
  await page.click("#reader-read");
  await page.waitForSelector("#ask[open]");
  await page.fill("#ask-input", name);
  if (shot) await page.screenshot({ path: join(shots, shot) });
  await answer(page);
}

// Through the page: the emulator's first save dragged onto `name` shown in
// the right pane, with the real mouse; it appears in block `placed`.
async function dragTheSave(page, name) {
  await show(page, "a", "SCEVMC0.VMP");
  await show(page, "b", name);
  const said = await changed(page, async () => {
    const from = await page.locator('#pane-a [data-block="1"]').boundingBox();
    const to = await page.locator("#pane-b .pane-body").boundingBox();
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(from.x + from.width / 2 + 10, from.y + from.height / 2 + 10, { steps: 5 });
    await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 20 });
    await page.mouse.up();
  });
  assert.match(said, /^Imported/);
  const cell = page.locator(`#pane-b [data-block="${placed}"][data-part="first"]`);
  await cell.waitFor();
  assert.ok((await cell.textContent()).includes(travel.title), `block ${placed} of ${name} shows '${travel.title}'`);
}

// Through the page: `name` written to the card: the look shown, confirmed.
async function writeBack(page, name, shot) {
  await page.selectOption("#reader-write-file", name);
  await page.click("#reader-write");
  await page.waitForSelector("#ask[open]");
  assert.match(await page.textContent("#ask-text"), new RegExp(`Write ${name.replace(".", "\\.")} to the card in the reader\\?`));
  const look = await page.textContent("#ask-look");
  assert.ok(look.includes(travel.title), `the look names the save to come: ${look}`);
  await page.screenshot({ path: join(shots, shot) });
  await answer(page);
}

// `inner`'s box inside `outer`'s, across, at each window size (the page
// back at 1280x800 after).
async function staysInside(page, inner, outer, viewports) {
  for (const viewport of viewports) {
    await page.setViewportSize(viewport);
    const i = await page.locator(inner).boundingBox(), o = await page.locator(outer).boundingBox();
    assert.ok(i.x >= o.x - 0.5 && i.x + i.width <= o.x + o.width + 0.5,
              `${inner} (${i.x}..${i.x + i.width}) inside ${outer} (${o.x}..${o.x + o.width}) at ${viewport.width}x${viewport.height}`);
  }
  await page.setViewportSize({ width: 1280, height: 800 });
}

// The backups kvweb made in `dir` (kvload's names).
function backupsIn(dir) {
  return readdirSync(dir).filter(n => /^kvload-backup-\d{8}-\d{6}(-\d+)?\.mcr$/.test(n));
}

test("the card in the reader read into a named file, an emulator's save dragged onto it, written back, the card shown", async () => {
  const { dir, card, server } = await journeyPlace("journey");
  // A card with a long name beside: the reader's list of files to write
  // shrinks, the name cut short, and stays in the panel.
  const long = "the card my brother kept in the drawer from the summer of 1999 (slot 2, do not lose).mcr";
  copyFileSync(readerCard, join(dir, long));
  try {
    const { context, page, problems } = await harness.openPage(browser, server);
    await page.screenshot({ path: join(shots, "journey-1-start.png") });
    await page.waitForSelector("#reader:not([hidden])");
    await page.selectOption("#reader-write-file", long);
    for (const part of ["#reader-write-file", "#reader-write"])
      await staysInside(page, part, "#reader", [{ width: 1280, height: 800 }, { width: 390, height: 844 }]);

    await readTheCard(page, "my card.mcr", "journey-2-name.png");
    const read = await progressDone(page);
    assert.equal(read.max, 1024, "the bar counts the card's frames");
    await page.screenshot({ path: join(shots, "journey-3-read.png") });
    assert.match(await sentence(page, true), /my card\.mcr/);
    await page.waitForSelector('#files li[data-file="my card.mcr"]');
    assert.ok(readFileSync(join(dir, "my card.mcr")).equals(original), "the file is the card, byte for byte");

    await dragTheSave(page, "my card.mcr");
    await page.screenshot({ path: join(shots, "journey-4-dragged.png") });
    assert.ok(readFileSync(join(dir, "my card.mcr")).equals(wanted), "the file is what kvimage import makes");
    assert.ok(readFileSync(join(dir, "SCEVMC0.VMP")).equals(readFileSync(emulatorCard)), "the emulator's card is untouched");

    await writeBack(page, "my card.mcr", "journey-5-look.png");
    await progressDone(page);
    await page.screenshot({ path: join(shots, "journey-6-written.png") });
    assert.match(await sentence(page, true), /^The card holds/);

    // The card in the reader shown in the right pane in place of the file:
    // the save is on it, and the details no longer show the file's save.
    await page.click(`#pane-b [data-block="${placed}"]`);
    await page.waitForSelector(`#details[data-file="my card.mcr"][data-block="${placed}"]`);
    await page.click("#reader-show");
    const onCard = page.locator(`[data-file="card:"][data-block="${placed}"][data-part="first"]`);
    await onCard.waitFor();
    assert.ok((await onCard.textContent()).includes(travel.title), `the card in the reader shows '${travel.title}'`);
    const details = await page.evaluate(() => ({ file: document.getElementById("details").dataset.file,
                                                 text: document.getElementById("details-body").textContent }));
    assert.ok(details.file === undefined || details.file === "card:", `the details follow the pane: ${details.file}`);
    assert.ok(!details.text.includes("my card.mcr"), `the details no longer name the file: '${details.text}'`);
    await page.screenshot({ path: join(shots, "journey-7-card.png") });
    assert.deepEqual(problems, [], "no script errors");
    await context.close();
  } finally {
    assert.equal(await server.stop(), 0, "kvweb ends cleanly on Ctrl-C");
  }
  // Outside the browser: the card is the dump as kvimage import made it, the
  // backup the card as it was, and the file written is kept.
  assert.ok(readFileSync(card).equals(wanted), "the card holds what kvimage import makes of the dump");
  const backups = backupsIn(dir);
  assert.equal(backups.length, 1, `one backup: ${readdirSync(dir)}`);
  assert.ok(readFileSync(join(dir, backups[0])).equals(original), "the backup is the card as it was");
  assert.ok(readFileSync(join(dir, "my card.mcr")).equals(wanted));
});

test("a write the card fails midway: kvload's sentence, the directory untouched, the backup the old card", async () => {
  // The card refuses the frame of the new save's header (the save's first
  // data frame, written after its directory frame), every time.
  const failing = 64 * placed;
  const { place, dir, card, port, server } = await journeyPlace("write-fails", `,fail-write=${failing}`);
  let said, backup;
  try {
    const { context, page } = await harness.openPage(browser, server);
    await readTheCard(page, "my-card.mcr");
    await progressDone(page);
    await page.waitForSelector('#files li[data-file="my-card.mcr"]');
    await dragTheSave(page, "my-card.mcr");
    const before = filesOf(dir);
    await writeBack(page, "my-card.mcr", "journey-fail-write-look.png");
    said = await sentence(page, false);
    await page.screenshot({ path: join(shots, "journey-fail-write.png") });
    // The bar says the job failed, and where, not as if it were still going.
    const bar = () => page.evaluate(() => ({ failed: document.getElementById("progress-box").classList.contains("failed"),
                                             text: document.getElementById("progress-text").textContent }));
    const stopped = await bar();
    assert.ok(stopped.failed, "the bar is marked failed");
    assert.match(stopped.text, /failed at \d+ of \d+/);
    // Every file in DIR as it was, one new file: the backup, the old card.
    const now = filesOf(dir);
    for (const [name, bytes] of before) assert.ok(now.get(name)?.equals(bytes), `${name} is untouched`);
    const backups = backupsIn(dir);
    assert.equal(backups.length, 1, `one backup: ${[...now.keys()]}`);
    assert.deepEqual([...now.keys()].filter(n => !before.has(n)), backups, "nothing else is new");
    assert.ok(now.get(backups[0]).equals(original), "the backup is the card as it was");
    backup = backups[0];
    // The page lists the backup, and writing it puts the card back as it
    // was (the frame the card refuses never differed from the backup's).
    await page.waitForSelector(`#files li[data-file="${backup}"]`);
    await page.selectOption("#reader-write-file", backup);
    await page.click("#reader-write");
    await answer(page);
    await progressDone(page);
    assert.match(await sentence(page, true), /^The card holds/);
    assert.ok(!(await bar()).failed, "the next job's bar is a plain one again");
    await page.screenshot({ path: join(shots, "journey-fail-write-undone.png") });
    assert.ok(readFileSync(card).equals(original), "the card is back as it was");
    await context.close();
  } finally {
    assert.equal(await server.stop(), 0);
  }
  // kvload on the same reader and fault, with the same file, says the same.
  copyFileSync(readerCard, card);
  const kvload = onTheReader("kvload", [join(dir, "my-card.mcr")], port, join(place, "kvload"));
  assert.equal(kvload.status, 1, kvload.said);
  const fault = kvload.lines.find(l => l.includes(`for frame ${failing}`));
  assert.ok(fault, `kvload names frame ${failing}: ${kvload.said}`);
  assert.ok(anyTerminal(said).includes(fault), `the page says kvload's '${fault}': '${said}'`);
  assert.ok(said.includes(backup), `the page names the backup ${backup}: '${said}'`);
});

test("a read the card fails midway: no file left behind, and the page says so as kvsave does", async () => {
  const { place, dir, port, server } = await journeyPlace("read-fails", ",fail-read=450");
  let said;
  try {
    const { context, page } = await harness.openPage(browser, server);
    const before = filesOf(dir);
    await readTheCard(page, "half.mcr");
    said = await sentence(page, false);
    await page.screenshot({ path: join(shots, "journey-fail-read.png") });
    assert.equal(await page.locator('#files li[data-file="half.mcr"]').count(), 0, "no half.mcr listed");
    await context.close();
    const now = filesOf(dir);
    assert.deepEqual([...now.keys()], [...before.keys()], "no file left behind, no scratch file either");
    for (const [name, bytes] of before) assert.ok(now.get(name).equals(bytes), `${name} is untouched`);
  } finally {
    assert.equal(await server.stop(), 0);
  }
  assert.match(said, /450/, "the page names the frame that failed");
  const kvsave = onTheReader("kvsave", ["half.mcr"], port, join(place, "kvsave"));
  assert.equal(kvsave.status, 1, kvsave.said);
  const fault = kvsave.lines.find(l => l.includes("for frame 450"));
  assert.ok(fault && anyTerminal(said).includes(fault), `the page says kvsave's '${fault}': '${said}'`);
  assert.match(said, /'half\.mcr' was not written; no part of the card was kept/);
});
