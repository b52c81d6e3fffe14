// Drives Debian's headless Chromium through the proxy's login pages. Started by run_login.py,
// which runs the proxy, the echo upstream and the fake platform and passes their addresses:
//   PROXY      the proxy with htpasswd users and the platform login ("http://127.0.0.1:4180")
//   HOSTS      every host:port the browser may contact, comma-separated
//   ARTIFACTS  the folder for screenshots
//   SPKI       base64 SHA-256 digest of the platform's serving key, trusted by the browser
// The platform's login review refuses the user "bob".
import { chromium } from "playwright-core";
import fs from "node:fs";
import path from "node:path";

const env = process.env;
const proxy = env.PROXY;
const allowed = new Set(env.HOSTS.split(","));
const artifacts = env.ARTIFACTS;
fs.mkdirSync(artifacts, { recursive: true });

let failures = 0;
function check(cond, what, detail = "") {
  if (cond) {
    console.log(`ok: ${what}`);
  } else {
    failures++;
    console.log(`FAIL: ${what}\n${detail}`);
  }
}

// Everything but the allowed hosts resolves to nothing, so a page that tried to load anything
// from elsewhere would fail; every request's host is also checked below.
const resolverRules = [...allowed].map((h) => `MAP ${h.split(":")[0]} 127.0.0.1`).join(", ") + ", MAP * ~NOTFOUND";
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: [
    "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", `--host-resolver-rules=${resolverRules}`,
    ...(env.SPKI ? [`--ignore-certificate-errors-spki-list=${env.SPKI}`] : []),
  ],
});

const seenHosts = new Set();
async function newPage() {
  const context = await browser.newContext({ ignoreHTTPSErrors: false, viewport: { width: 900, height: 760 } });
  const page = await context.newPage();
  page.on("request", (req) => {
    const u = new URL(req.url());
    if (u.protocol === "http:" || u.protocol === "https:" || u.protocol === "ws:" || u.protocol === "wss:") {
      seenHosts.add(u.host);
    }
  });
  return { context, page };
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
}

// The echo upstream answers with the request it received as JSON.
async function echoed(page) {
  const text = await page.locator("body").innerText();
  try {
    return JSON.parse(text);
  } catch {
    return { raw: text };
  }
}

// The first value of a request header the upstream received (its headers come as [name, value]
// pairs in arrival order).
function header(echo, name) {
  const pair = (echo.headers || []).find(([k]) => k.toLowerCase() === name.toLowerCase());
  return pair ? pair[1] : undefined;
}

async function htpasswdLogin() {
  const { context, page } = await newPage();
  const target = `${proxy}/deep/link?x=1#section-2`;
  const first = await page.goto(target);
  check(first.status() === 403 && (await page.title()) === "Log In", "a deep link without a session shows the sign-in page",
    `${first.status()} ${await page.title()}`);
  const rd = await page.locator('input[name="rd"]').evaluateAll((els) => els.map((e) => e.value));
  check(rd.length === 2 && rd.every((v) => v === "/deep/link?x=1#section-2"), "both rd fields carry the link with its fragment",
    JSON.stringify(rd));
  await shot(page, "01-sign-in");

  await page.fill("#username", "alice");
  await page.fill("#password", "wrong");
  await Promise.all([page.waitForLoadState("load"), page.click(`form[action$="/sign_in"] button`)]);
  check((await page.title()) === "Log In", "a wrong password shows the sign-in page again");

  await page.goto(target);
  await page.fill("#username", "alice");
  await page.fill("#password", "secret");
  await Promise.all([page.waitForURL(`${proxy}/deep/link?x=1#section-2`), page.click(`form[action$="/sign_in"] button`)]);
  check(page.url() === target, "the htpasswd form lands on the original link with its fragment", page.url());
  const echo = await echoed(page);
  check(header(echo, "X-Forwarded-User") === "alice", "the upstream saw X-Forwarded-User alice", JSON.stringify(echo).slice(0, 600));
  check(header(echo, "Authorization") === "Basic " + Buffer.from("alice:").toString("base64"),
    "the upstream saw the proxy's Basic credentials", JSON.stringify(echo).slice(0, 600));
  await shot(page, "02-htpasswd-upstream");

  await page.goto(`${proxy}/oauth/sign_out`);
  const cookies = await context.cookies();
  check(!cookies.some((c) => c.name === "_portreeve" && c.value !== ""), "sign-out removes the session cookie", JSON.stringify(cookies));
  const again = await page.goto(target);
  check(again.status() === 403 && (await page.title()) === "Log In", "after sign-out the link shows the sign-in page again");
  await context.close();
}

async function platformLogin() {
  const { context, page } = await newPage();
  const target = `${proxy}/deep/oauth?y=2#frag`;
  await page.goto(target);
  await Promise.all([page.waitForLoadState("load"), page.click('button:has-text("Log in with Verdane")')]);
  await shot(page, "03-platform-approval");
  const approve = page.locator("#approve");
  check(await approve.count() === 1, "the platform shows its approval form", await page.content());
  await Promise.all([page.waitForURL(`${proxy}/deep/oauth?y=2#frag`, { timeout: 20000 }), approve.click()]);
  check(page.url() === target, "the approval lands on the original link with its fragment", page.url());
  const echo = await echoed(page);
  const seen = JSON.stringify(echo).slice(0, 900);
  check(header(echo, "X-Forwarded-User") === "alice", "the upstream saw X-Forwarded-User alice", seen);
  check((header(echo, "X-Forwarded-Email") || "").startsWith("alice@"), "the upstream saw X-Forwarded-Email", seen);
  check(header(echo, "Authorization") === "Basic " + Buffer.from("alice:").toString("base64"),
    "the upstream saw the proxy's Basic credentials for alice", seen);
  await shot(page, "04-platform-upstream");

  await page.goto(`${proxy}/oauth/sign_out`);
  const after = await page.goto(target);
  check(after.status() === 403 && (await page.title()) === "Log In", "after sign-out the platform user sees the sign-in page");
  await context.close();
}

async function deniedReview() {
  const { context, page } = await newPage();
  await page.goto(`${proxy}/denied/page`);
  await Promise.all([page.waitForLoadState("load"), page.click('button:has-text("Log in with Verdane")')]);
  await page.fill("#username", "bob");
  await Promise.all([page.waitForURL(`${proxy}/oauth/callback**`, { timeout: 20000 }), page.click("#approve")]);
  const body = await page.locator("body").innerText();
  check((await page.title()) === "403 Permission Denied" && body.includes("Invalid Account"),
    "a refused access review shows the Invalid Account page", body);
  const cookies = await context.cookies();
  check(!cookies.some((c) => c.name === "_portreeve" && c.value !== ""), "a refused login sets no session cookie", JSON.stringify(cookies));
  await shot(page, "05-invalid-account");
  await context.close();
}

try {
  await htpasswdLogin();
  await platformLogin();
  await deniedReview();
} catch (e) {
  failures++;
  console.log(`FAIL: ${e.stack || e}`);
} finally {
  await browser.close();
}

const strangers = [...seenHosts].filter((h) => !allowed.has(h));
check(strangers.length === 0, "no request left for any other host", strangers.join(", "));
console.log(failures ? `${failures} check(s) failed` : "all checks passed");
process.exit(failures ? 1 : 0);
