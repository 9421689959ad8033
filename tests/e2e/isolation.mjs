// End-to-end: the page's session against other pages on the same machine. A second local HTTP
// server (another port, reached as 127.0.0.1, localhost and a sibling name below localhost) must
// never receive the page's session cookie, and the cookies of the same name that its page plants
// (from script and through Set-Cookie, also for Domain=localhost and Domain=127.0.0.1) must not
// stop the page's commands from working.
// Usage: node tests/e2e/isolation.mjs <path to zezido>

import { createServer } from 'node:http';
import { createHarness, zezidoPathArgument } from './harness.mjs';

const zezidoPath = zezidoPathArgument('node isolation.mjs <path to zezido>');
const { step, startProgram, stopProgram, openPage, run } = createHarness({
  zezidoPath,
  scratchPrefix: 'zezido-e2e-isolation-',
  stepTimeoutMs: 20_000,
});

const cookieName = 'zezido_session';
const planted = [
  `${cookieName}=planted-script; path=/`,
  `${cookieName}=planted-script-localhost; domain=localhost; path=/`,
  `${cookieName}=planted-script-ip; domain=127.0.0.1; path=/`,
];
const setByHeader = [
  `${cookieName}=planted-header; Path=/`,
  `${cookieName}=planted-header-localhost; Domain=localhost; Path=/`,
  `${cookieName}=planted-header-ip; Domain=127.0.0.1; Path=/`,
];

/** The other local server: records the Cookie header of every request and plants cookies. */
async function startOtherServer() {
  const requests = [];
  const server = createServer((request, response) => {
    requests.push({ host: request.headers.host, cookie: request.headers.cookie ?? '' });
    response.setHeader('Set-Cookie', setByHeader);
    response.setHeader('Content-Type', 'text/html; charset=utf-8');
    response.end(`<!doctype html><title>other</title><script>
      for (const cookie of ${JSON.stringify(planted)}) document.cookie = cookie;
      document.title = 'planted';
    </script>`);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return { server, requests, port: server.address().port };
}

async function main() {
  const address = await step('zezido --serve prints a private address below localhost', async () => {
    const printed = await startProgram();
    if (!/^http:\/\/z[0-9a-f]{32}\.localhost:\d+\/\?key=[0-9a-f]+$/.test(printed)) {
      throw new Error(`unexpected page address ${printed}`);
    }
    return printed;
  });
  const origin = new URL(address).origin;

  const { page, pageErrors } = await step('headless Chromium starts', () => openPage());
  const context = page.context();

  await step('the page takes its session and shows the workspace', async () => {
    await page.goto(address);
    await page.getByRole('button', { name: 'Choose files' }).waitFor();
  });

  const secret = await step('the session cookie is host-only for the private name', async () => {
    const ours = (await context.cookies()).filter((c) => c.name === cookieName);
    if (ours.length !== 1) throw new Error(`cookies: ${JSON.stringify(ours)}`);
    const [cookie] = ours;
    if (cookie.domain !== new URL(origin).hostname || !cookie.httpOnly || cookie.sameSite !== 'Strict') {
      throw new Error(`cookie: ${JSON.stringify({ ...cookie, value: '…' })}`);
    }
    return cookie.value;
  });

  const other = await step('a second local server listens on another port', () => startOtherServer());
  try {
    const otherPage = await context.newPage();
    const addresses = [
      `http://127.0.0.1:${other.port}/`,
      `http://localhost:${other.port}/`,
      `http://elsewhere.localhost:${other.port}/`,
    ];
    for (const otherAddress of addresses) {
      await step(`the browser visits ${otherAddress}, which plants cookies of our name`, async () => {
        await otherPage.goto(otherAddress);
        await otherPage.waitForFunction(() => document.title === 'planted');
        await otherPage.reload();  // sends what the first visit planted
        await otherPage.waitForFunction(() => document.title === 'planted');
      });
    }
    await otherPage.close();

    await step('the second server never received the session cookie', async () => {
      if (other.requests.length < addresses.length) {
        throw new Error(`the second server saw ${other.requests.length} requests`);
      }
      const leaked = other.requests.filter((r) => r.cookie.includes(secret));
      if (leaked.length) throw new Error(`our cookie reached ${leaked.map((r) => r.host).join(', ')}`);
    });
  } finally {
    other.server.closeAllConnections?.();
    other.server.close();
  }

  await step('commands still work after the planting', async () => {
    const answers = await page.evaluate(async () => {
      const post = async (command, body) => {
        const response = await fetch(`/ipc/${command}`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify(body),
        });
        return { status: response.status, body: await response.json() };
      };
      return [
        await post('page_ready', {}),
        await post('read_source_file', { token: '00000000-0000-4000-8000-000000000000' }),
      ];
    });
    const [ready, read] = answers;
    if (ready.status !== 200) throw new Error(`page_ready answered ${JSON.stringify(ready)}`);
    if (read.status !== 422 || read.body?.error?.message !== 'Original location is unavailable') {
      throw new Error(`read answered ${JSON.stringify(read)}`);
    }
  });

  await step('a reload of the page still loads the workspace', async () => {
    await page.reload();
    await page.getByRole('button', { name: 'Choose files' }).waitFor();
  });

  await step('the page raised no script errors', async () => {
    if (pageErrors.length) throw new Error(pageErrors.join('\n'));
  });

  await step('zezido stops on SIGTERM', stopProgram);
  console.log('e2e isolation: all steps passed');
}

await run(main);
