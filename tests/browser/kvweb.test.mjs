// kvweb in a real browser: Debian's Chromium driven by playwright-core
// (pinned in package.json, no browser of its own downloaded) against the
// built kvweb, on a directory of cards made by the built kvmkcard and
// kvimage. What the page shows is checked against what kvimage says of the
// same files; screenshots are kept in BUILD/browser-screenshots.
//
//   node tests/browser/kvweb.test.mjs BUILD_DIR
//
// Exits 77 (ctest's skip) when Chromium or the npm packages (npm ci) are
// missing, saying which (tests/browser/harness.mjs).
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import * as harness from "./harness.mjs";
import { answer, changed, launchBrowser, progressDone, shots, show, startKvweb, tool } from "./harness.mjs";
import { pixel, readPng } from "./png.mjs";

// The test directory: cards of several kinds made by the built tools, with
// Japanese titles, a problem, a single save, and a blank card to copy to.
const work = mkdtempSync(join(tmpdir(), "kvweb-browser-"));
const dir = join(work, "cards");
const scratch = join(work, "scratch");
mkdirSync(dir);
mkdirSync(scratch);
tool("kvmkcard", ["demo", join(dir, "demo.mcr")]);
tool("kvmkcard", ["blank", join(dir, "blank.mcr")]);
tool("kvmkcard", ["badsum", join(dir, "badsum.mcr")]);
tool("kvmkcard", ["relinked", join(scratch, "relinked.mcr")]);
tool("kvimage", ["convert", join(scratch, "relinked.mcr"), join(dir, "japan.gme")]);
tool("kvimage", ["export", join(dir, "demo.mcr"), "8", join(dir, "long.mcs")]);
// What kvimage lists of the directory: the page must show each of them.
const listing = JSON.parse(tool("kvimage", ["list", "--json", dir])).map(f => ({
  ...f,
  file: f.file.slice(dir.length + 1),
}));

let browser, kvweb;

before(async () => {
  browser = await launchBrowser();
  kvweb = await startKvweb(dir);
});

after(async () => {
  if (browser) await browser.close();
  if (kvweb) assert.equal(await kvweb.stop(), 0, "kvweb ends cleanly on Ctrl-C");
  rmSync(work, { recursive: true, force: true });
});

// A page at 1280x800 (or `viewport`) at the address `server` printed.
const openPage = (viewport, server = kvweb) => harness.openPage(browser, server, viewport);
// What kvimage makes of a copy of `card` after `steps`, in the scratch folder.
const kvimageMakes = (card, steps) => harness.kvimageMakes(scratch, card, steps);



test("the page shows every card and save of the directory, each card as 15 blocks", async () => {
  const { context, page, problems } = await openPage();
  for (const f of listing) {
    const item = page.locator(`#files li[data-file="${f.file}"]`);
    assert.equal(await item.count(), 1, `${f.file} is in the file list`);
    assert.equal(await item.getAttribute("data-kind"), f.saves ? "card" : "save", f.file);
  }
  assert.equal(await page.locator("#files li[data-file]").count(), listing.length, "nothing else is listed");
  // Two cards side by side, each as its 15 blocks in the states kvimage lists.
  for (const p of ["a", "b"]) {
    const shown = await page.locator(`#pane-${p}`).getAttribute("data-file");
    const f = listing.find(x => x.file === shown);
    assert.ok(f && f.saves, `pane ${p} shows a card (${shown})`);
    assert.equal(await page.locator(`#pane-${p} [data-block]`).count(), 15, `pane ${p} shows 15 blocks`);
    for (const s of f.saves) {
      const cell = page.locator(`#pane-${p} [data-block="${s.block}"]`);
      assert.equal(await cell.getAttribute("data-part"), "first", `${shown} block ${s.block} begins a save`);
      assert.equal(await cell.getAttribute("data-state"), s.state, `${shown} block ${s.block}`);
      assert.ok((await cell.textContent()).includes(s.title), `${shown} block ${s.block} shows '${s.title}'`);
    }
  }
  // The Japanese titles of the DexDrive file, as UTF-8.
  await show(page, "b", "japan.gme");
  const japan = listing.find(x => x.file === "japan.gme");
  assert.ok(japan.saves.some(s => /[\u3040-\u30ff\u4e00-\u9fff]/.test(s.title)), "the test card has Japanese titles");
  for (const s of japan.saves)
    assert.ok((await page.locator(`#pane-b [data-block="${s.block}"]`).textContent()).includes(s.title), s.title);
  await page.screenshot({ path: join(shots, "cards-1280x800.png") });
  assert.deepEqual(problems, [], "no script errors");
  await context.close();
});

test("an icon on the page has the pixels of the PNG kvimage icons writes", async () => {
  tool("kvimage", ["icons", join(dir, "demo.mcr"), join(scratch, "icons")]);
  const reference = readPng(readFileSync(join(scratch, "icons", "1.png")));
  const { context, page } = await openPage();
  await show(page, "a", "demo.mcr");
  const icon = page.locator('#pane-a [data-block="1"] img.icon.on');
  await icon.waitFor();
  await page.waitForFunction(img => img.complete && img.naturalWidth === 16, await icon.elementHandle());
  const shot = readPng(await icon.screenshot({ path: join(shots, "icon-demo-1.png") }));
  assert.ok(shot.width >= 16 && shot.width === shot.height, `the icon is shown square, at least 16 pixels (${shot.width})`);
  // Each icon pixel is a square of the screenshot; its middle is compared.
  const scale = shot.width / 16;
  let compared = 0;
  for (let y = 0; y < 16; y++)
    for (let x = 0; x < 16; x++) {
      const want = pixel(reference, x, y);
      if (want[3] !== 255) continue; // see-through: the page's background shows
      const got = pixel(shot, Math.floor((x + 0.5) * scale), Math.floor((y + 0.5) * scale));
      for (let k = 0; k < 3; k++)
        assert.ok(Math.abs(got[k] - want[k]) <= 2, `pixel ${x},${y}: the page shows ${got}, kvimage wrote ${want}`);
      compared++;
    }
  assert.ok(compared >= 128, `most of the icon is opaque (${compared} pixels compared)`);
  await context.close();
});

test("without the token nothing is answered, in the browser or outside it", async () => {
  const demo = readFileSync(join(dir, "demo.mcr"));
  // Outside the browser: no token, a wrong one.
  for (const path of ["/", "/api/cards", "/api/icon?file=demo.mcr&block=1", `/api/cards?t=${"0".repeat(32)}`]) {
    const res = await fetch(kvweb.origin + path);
    assert.equal(res.status, 403, path);
    assert.match(await res.text(), /^Refused: open the address kvweb printed/, path);
  }
  // A browser that has not opened the printed address gets no page.
  const stranger = await browser.newContext();
  const page = await stranger.newPage();
  const res = await page.goto(kvweb.origin + "/");
  assert.equal(res.status(), 403);
  assert.match(await page.textContent("body"), /Refused: open the address kvweb printed/);
  await page.screenshot({ path: join(shots, "refused.png") });
  await stranger.close();
  // The page that has the token keeps it in a cookie its script cannot read,
  // and a change without the token's header is refused even with the cookie.
  const { context, page: mine } = await openPage();
  assert.equal(await mine.evaluate(() => document.cookie), "");
  const status = await mine.evaluate(async () =>
    (await fetch("/api/delete", { method: "POST", body: '{"card":"demo.mcr","block":1}' })).status);
  assert.equal(status, 403);
  await context.close();
  assert.ok(readFileSync(join(dir, "demo.mcr")).equals(demo), "demo.mcr is as it was");
});

test("the README's screenshot: two cards side by side at 1280x800", async () => {
  const { context, page } = await openPage();
  await show(page, "a", "demo.mcr");
  await show(page, "b", "japan.gme");
  await page.click('#pane-a [data-block="6"]');
  await page.waitForSelector('#details[data-block="6"]');
  // Every icon loaded, and the animation at its first frame everywhere.
  await page.waitForFunction(() => [...document.images].every(i => i.complete));
  await page.screenshot({ path: join(shots, "kvweb.png") });
  await context.close();
});

test("on a phone-sized window the page fits its width and every card's blocks can be reached", async () => {
  const { context, page, problems } = await openPage({ width: 390, height: 844 });
  await show(page, "a", "demo.mcr");
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `the page is ${overflow} pixels wider than the window`);
  const cell = page.locator('#pane-a [data-block="8"]');
  await cell.scrollIntoViewIfNeeded();
  const box = await cell.boundingBox();
  assert.ok(box && box.x >= 0 && box.x + box.width <= 390, `block 8 lies inside the window (${JSON.stringify(box)})`);
  await page.screenshot({ path: join(shots, "phone-390x844.png") });
  assert.deepEqual(problems, [], "no script errors");
  await context.close();
});



test("a save dragged onto another card, then deleted, undeleted and undone: each file as kvimage makes it", async () => {
  const { context, page, problems } = await openPage();
  await show(page, "a", "demo.mcr");
  await show(page, "b", "blank.mcr");
  const blank = readFileSync(join(dir, "blank.mcr"));
  tool("kvimage", ["export", join(dir, "demo.mcr"), "6", join(scratch, "chapter2.mcs")]);
  const imported = kvimageMakes(join(dir, "blank.mcr"), [["import", "CARD", join(scratch, "chapter2.mcs")]]);

  // Drag the two-block save of block 6 from the left card onto the right one.
  const said = await changed(page, () => page.dragAndDrop('#pane-a [data-block="6"]', "#pane-b .pane-body"));
  assert.match(said, /^Imported/);
  assert.ok(readFileSync(join(dir, "blank.mcr")).equals(imported), "the card is what kvimage import makes");
  await page.waitForSelector('#pane-b [data-block="1"][data-part="first"][data-state="used"]');
  await page.screenshot({ path: join(shots, "dragged.png") });

  // Delete it (the page asks first), then undelete it.
  const deleted = kvimageMakes(join(dir, "blank.mcr"), [["delete", "CARD", "1"]]);
  await page.click('#pane-b [data-block="1"]');
  await page.waitForSelector('#details[data-file="blank.mcr"][data-block="1"]');
  await changed(page, async () => {
    await page.click("#act-delete");
    await page.waitForSelector("#ask[open]");
    assert.match(await page.textContent("#ask-text"), /^Delete the save/);
    await answer(page);
  });
  assert.ok(readFileSync(join(dir, "blank.mcr")).equals(deleted), "the card is what kvimage delete makes");
  await page.waitForSelector('#pane-b [data-block="1"][data-state="deleted"]');
  await page.click('#pane-b [data-block="1"]');
  await changed(page, () => page.click("#act-undelete:not([disabled])"));
  assert.ok(readFileSync(join(dir, "blank.mcr")).equals(imported), "undeleted, the card is as it was imported");

  // Undo puts back the card as it was before the last change, the undelete.
  await changed(page, async () => {
    await page.click("#pane-b-undo");
    await answer(page); // asked first: the change undone is then gone
  });
  assert.ok(readFileSync(join(dir, "blank.mcr")).equals(deleted), "undone, the save is deleted again");
  assert.ok(!readFileSync(join(dir, "blank.mcr")).equals(blank));
  assert.deepEqual(problems, [], "no script errors");
  await context.close();
});



test("without a terminal: the card in the adapter read into a file, a save dragged onto it, the file written back", async () => {
  // kvweb started where korvane.cfg names the bus, KORVANE_PORT the
  // simulated adapter with a card of its own (outside DIR).
  const place = join(work, "reader");
  const cards = join(place, "cards");
  mkdirSync(cards, { recursive: true });
  writeFileSync(join(place, "korvane.cfg"), "lpt = 1\ncon = 1\n");
  const inCard = join(place, "in-the-adapter.mcr");
  tool("kvmkcard", ["lister", inCard]);
  const original = readFileSync(inCard);
  tool("kvmkcard", ["demo", join(cards, "emulator.mcr")]);
  const server = await startKvweb(cards, [], { KORVANE_PORT: `sim:card@1A=${inCard}` }, place);
  try {
    const { context, page, problems } = await openPage(undefined, server);
    await page.waitForSelector("#reader:not([hidden])");
    // Read: the name asked, the bar fed to its end, the file the card's bytes.
    await changed(page, async () => {
      await page.click("#reader-read");
      await answer(page, "my-card.mcr");
      const read = await progressDone(page);
      assert.equal(read.max, 1024, "a frame at a time");
    });
    await page.waitForSelector('#files li[data-file="my-card.mcr"]');
    assert.ok(readFileSync(join(cards, "my-card.mcr")).equals(original), "the dump is the card");
    await page.screenshot({ path: join(shots, "reader-read.png") });

    // The emulator's first save dragged onto the dump.
    tool("kvimage", ["export", join(cards, "emulator.mcr"), "1", join(scratch, "demo.mcs")]);
    const wanted = kvimageMakes(join(cards, "my-card.mcr"), [["import", "CARD", join(scratch, "demo.mcs")]]);
    await show(page, "a", "emulator.mcr");
    await show(page, "b", "my-card.mcr");
    await changed(page, () => page.dragAndDrop('#pane-a [data-block="1"]', "#pane-b .pane-body"));
    assert.ok(readFileSync(join(cards, "my-card.mcr")).equals(wanted), "the dump is what kvimage import makes");

    // Written back: kvload's look asked about, the bar to its end.
    await page.selectOption("#reader-write-file", "my-card.mcr");
    await page.click("#reader-write");
    await page.waitForSelector("#ask[open]");
    assert.match(await page.textContent("#ask-text"), /Write my-card\.mcr to the card in the reader\?/);
    assert.ok((await page.textContent("#ask-look")).length > 0, "the look is shown");
    await page.screenshot({ path: join(shots, "reader-write-question.png") });
    await answer(page);
    await progressDone(page);
    await page.waitForFunction(() => document.getElementById("message").dataset.ok === "true" &&
      document.getElementById("message").textContent.startsWith("The card holds"));
    assert.ok(readFileSync(inCard).equals(wanted), "the card holds the file");
    // The card as it was is kept in DIR, whole.
    const backups = readdirSync(cards).filter(n => /^kvload-backup-\d{8}-\d{6}\.mcr$/.test(n));
    assert.equal(backups.length, 1, `one backup in ${readdirSync(cards)}`);
    assert.ok(readFileSync(join(cards, backups[0])).equals(original), "the backup is the card as it was");

    // The card itself shown: the save is on it.
    await page.click("#reader-show");
    await page.waitForSelector('[data-file="card:"][data-block="15"]');
    const title = JSON.parse(tool("kvimage", ["list", "--json", join(scratch, "demo.mcs")])).save.title;
    assert.ok((await page.locator('[data-file="card:"][data-part="first"]').allTextContents()).some(t => t.includes(title)),
              `the card in the reader shows '${title}'`);
    await page.screenshot({ path: join(shots, "reader-written.png") });
    assert.deepEqual(problems, [], "no script errors");
    await context.close();
  } finally {
    assert.equal(await server.stop(), 0);
  }
});
