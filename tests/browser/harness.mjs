// What the browser tests share: the checks that skip them (exit 77) when
// Chromium, the npm packages (npm ci) or kvweb are missing, the built tools,
// kvweb started on a directory, Chromium, and the page's steps (waiting for
// a listing, a question answered, the progress bar at its end).
//
// Each test file is run as  node tests/browser/FILE.test.mjs BUILD_DIR
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { delimiter, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import assert from "node:assert/strict";

export const build = resolve(process.argv[2] || "build");
export const bin = join(build, "bin");
export const shots = join(build, "browser-screenshots");

export function skip(why) {
  console.log(`SKIP: ${why}`);
  process.exit(77);
}

// Chromium: KORVANE_CHROMIUM, else chromium (Debian) or chromium-browser on PATH.
function findChromium() {
  if (process.env.KORVANE_CHROMIUM) return process.env.KORVANE_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(delimiter))
    for (const name of ["chromium", "chromium-browser"])
      if (dir && existsSync(join(dir, name))) return join(dir, name);
  return null;
}
const chromiumPath = findChromium();
if (!chromiumPath) skip("no Chromium on PATH (Debian: apt-get install chromium), so kvweb's page is not tested in a browser");
let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch (e) {
  skip(`playwright-core is not installed (run npm ci in the sources): ${e.message.split("\n")[0]}`);
}
if (!existsSync(join(bin, "kvweb"))) skip(`${join(bin, "kvweb")} is not built (it needs libcpp-httplib-dev)`);

// The built tools, run in `cwd`; their standard output.
export function tool(name, args, cwd) {
  return execFileSync(join(bin, name), args, { cwd, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
}

// kvweb on `dir`: its address, its standard error so far, and stop().
export async function startKvweb(dir, args = [], env = {}, cwd = undefined) {
  const environment = { ...process.env, ...env };
  if (!("KORVANE_PORT" in env)) delete environment.KORVANE_PORT;
  const child = spawn(join(bin, "kvweb"), [...args, dir], { cwd, env: environment, stdio: ["ignore", "pipe", "pipe"] });
  let err = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", d => (err += d));
  const ended = new Promise(done => child.on("exit", (code, signal) => done(code ?? 128 + (signal === "SIGINT" ? 2 : 15))));
  const line = await new Promise((done, fail) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", done);
    child.once("exit", () => fail(new Error(`kvweb ended before printing its address: ${err}`)));
  });
  const m = /^http:\/\/127\.0\.0\.1:(\d+)\/\?t=([0-9a-f]{32})$/.exec(line);
  assert.ok(m, `kvweb printed '${line}', not its address`);
  return {
    address: line,
    origin: `http://127.0.0.1:${m[1]}`,
    token: m[2],
    err: () => err,
    stop: async () => {
      child.kill("SIGINT");
      return ended;
    },
  };
}
mkdirSync(shots, { recursive: true });

// Debian's Chromium, started for a test file.
export function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath,
    // The machine's closed network: no background connections, no updates.
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--force-color-profile=srgb"],
  });
}

// A page of `browser` at 1280x800 opened at the address `server` (a
// startKvweb) printed, the listing shown.
export async function openPage(browser, server, viewport = { width: 1280, height: 800 }) {
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1, acceptDownloads: true });
  context.setDefaultTimeout(120000); // a loaded machine
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", e => problems.push(e.message));
  page.on("console", m => m.type() === "error" && !m.text().startsWith("Failed to load resource") && problems.push(m.text()));
  page.on("response", r => r.status() >= 400 && problems.push(`${r.status()} for ${r.url().replace(/t=[0-9a-f]+/, "t=TOKEN")}`));
  const res = await page.goto(server.address);
  assert.equal(res.status(), 200);
  await page.waitForSelector("body[data-ready]");
  return { context, page, problems };
}

// Shows the card `name` in pane `p` (a or b) and waits until both panes
// are drawn anew (the page says so once it has drawn them).
export async function show(page, p, name) {
  await page.evaluate(() => (document.getElementById("message").textContent = ""));
  await page.selectOption(`#pane-${p}-select`, name);
  const said = `Showing ${name} in the ${p === "a" ? "left" : "right"} pane.`;
  await page.waitForFunction(text => document.getElementById("message").textContent === text, said);
}

// Waits for the page to load the listing again after an action.
export async function nextListing(page, before) {
  await page.waitForFunction(n => Number(document.body.dataset.ready) > n, Number(before));
}

// Runs `act` on the page and waits for the listing that follows the change;
// the sentence the page then shows, which must say it was done.
export async function changed(page, act) {
  const before = await page.getAttribute("body", "data-ready");
  await act();
  await nextListing(page, before);
  const said = await page.textContent("#message");
  assert.equal(await page.getAttribute("#message", "data-ok"), "true", said);
  return said;
}

// The progress bar at its end: value = max, the text at 100 %.
export async function progressDone(page) {
  await page.waitForFunction(() => {
    const bar = document.getElementById("progress");
    return !bar.hidden && bar.max > 0 && bar.value === bar.max &&
      document.getElementById("progress-text").textContent.includes("(100 %)");
  });
  return page.evaluate(() => ({ value: document.getElementById("progress").value, max: document.getElementById("progress").max }));
}

// Answers the page's question (the dialog), with `text` typed first when given.
export async function answer(page, text) {
  await page.waitForSelector("#ask[open]");
  if (text !== undefined) await page.fill("#ask-input", text);
  await page.click("#ask-ok");
  await page.waitForFunction(() => !document.getElementById("ask").open);
}

// What kvimage makes of a copy of `card` (in the folder `scratch`) after
// `steps` (each a kvimage command's words, CARD standing for the copy).
export function kvimageMakes(scratch, card, steps) {
  const copy = join(scratch, `expected-${Math.random().toString(16).slice(2)}.mcr`);
  writeFileSync(copy, readFileSync(card));
  for (const words of steps) tool("kvimage", words.map(w => (w === "CARD" ? copy : w)), scratch);
  return readFileSync(copy);
}
