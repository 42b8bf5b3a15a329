// Headless Chromium opens the data page of the web test host, checks that the Windows-1251 page
// is decoded right, picks a device in the selector, submits the form and checks the screenshot.
'use strict';
const { spawn, execFileSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');

let chromium;
try {
  ({ chromium } = require('playwright-core'));
} catch (e) {
  console.log('FAIL: playwright-core is not installed (scripts/install-deps.sh runs npm ci here)');
  process.exit(1);
}
const browserPath = process.env.CHROMIUM || '/usr/bin/chromium';
if (!fs.existsSync(browserPath)) {
  console.log('FAIL: ' + browserPath + ' is missing (Debian package chromium)');
  process.exit(1);
}

const hostBin = process.argv[2];
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmord-browser-'));
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'velmord-profile-'));
let host = null;
let failures = 0;

function check(name, ok, detail) {
  console.log((ok ? 'ok   ' : 'FAIL ') + name + (ok || detail === undefined ? '' : ': ' + detail));
  if (!ok) failures++;
}

function cleanup() {
  if (host) host.kill('SIGTERM');
  fs.rmSync(dir, { recursive: true, force: true });
  fs.rmSync(profile, { recursive: true, force: true });
}

const guard = setTimeout(() => {
  console.log('FAIL: the test did not finish in time');
  cleanup();
  process.exit(1);
}, 150000);

function startHost() {
  // The shipped style sheets, so the screenshot shows the real look.
  const staticDir = path.join(__dirname, '..', '..', 'web', 'static');
  fs.cpSync(staticDir, path.join(dir, 'web'), { recursive: true });
  return new Promise((resolve, reject) => {
    host = spawn(hostBin, ['--dir', dir, '--pwd', 'secret', '--updates', '--max-seconds', '140',
                           '--history', '1'],
                 { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    host.stdout.on('data', (d) => {
      out += d.toString();
      const m = out.match(/^PORT (\d+)$/m);
      if (m) resolve(Number(m[1]));
    });
    host.on('exit', (code) => reject(new Error('web host ended with ' + code)));
  });
}

// A client certificate our server refused, as the stack leaves it in pki/rejected/certs.
function refusedCertificate() {
  const certs = path.join(dir, 'pki', 'rejected', 'certs');
  fs.mkdirSync(certs, { recursive: true });
  fs.mkdirSync(path.join(dir, 'pki', 'trusted', 'certs'), { recursive: true });
  const der = path.join(dir, 'client.der');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', path.join(dir, 'client.key'),
                           '-outform', 'DER', '-out', der, '-days', '30', '-utf8', '-subj', '/CN=Клиент SCADA/O=Test',
                           '-addext', 'subjectAltName=URI:urn:scada:browser-client'], { stdio: 'ignore' });
  const bytes = fs.readFileSync(der);
  const thumbprint = new crypto.X509Certificate(bytes).fingerprint.replace(/:/g, '');
  fs.writeFileSync(path.join(certs, thumbprint.toLowerCase() + '.der'), bytes);
  return thumbprint;
}

// The certificates page: the refused certificate is listed; trusting it asks for the
// configuration password and refuses a wrong one; then it moves to the trusted table, and
// removing it empties that.
async function certificatesPage(page, base, thumbprint) {
  await page.goto(base + '/certs.php', { timeout: 30000 });
  check('certificates page title', (await page.title()) === 'Сертификаты ОРС-сервера.', await page.title());
  check('certificates menu entry current', (await page.textContent('nav a.current')) === 'Сертификаты');
  const tableRows = (heading) => page.$$eval('h4', (hs, h) => {
    const table = hs.find((x) => x.textContent.startsWith(h)).nextElementSibling;
    return Array.from(table.querySelectorAll('tr')).filter((tr) => tr.querySelector('td'))
      .map((tr) => Array.from(tr.querySelectorAll('td')).map((td) => td.textContent.trim()));
  }, heading);
  const rejected = 'Сервер: отклонённые';
  const trusted = 'Сервер: доверенные';
  let rows = await tableRows(rejected);
  check('refused certificate listed', rows.length === 1 && rows[0][1] === 'CN=Клиент SCADA, O=Test' &&
        rows[0][2] === 'urn:scada:browser-client' && rows[0][3] === thumbprint &&
        / UTC$/.test(rows[0][5]), JSON.stringify(rows));

  const trustButton = `form:has(input[name=thumbprint][value="${thumbprint}"]):has(input[value=trust]) input[type=submit]`;
  const click = async (selector) => {
    const [resp] = await Promise.all([page.waitForNavigation({ timeout: 30000 }), page.click(selector)]);
    return resp;
  };
  // After a refused navigation the browser moves to its error page on its own, which may cut
  // into the next navigation: try again then.
  const open = async () => {
    for (let i = 0; ; i++) {
      try {
        return await page.goto(base + '/certs.php', { timeout: 30000 });
      } catch (e) {
        if (i === 4 || !/interrupted by another navigation/.test(String(e))) throw e;
        await page.waitForTimeout(100);
      }
    }
  };
  // A challenge the browser has no password for ends the navigation with an auth error.
  const refused = async (selector) => {
    try {
      const r = await click(selector);
      return r.status() === 401 ? 'refused' : 'status ' + r.status();
    } catch (e) {
      return /ERR_INVALID_AUTH_CREDENTIALS/.test(String(e)) ? 'refused' : String(e);
    }
  };
  let outcome = await refused(trustButton);
  check('trust without a password asks for it', outcome === 'refused', outcome);
  // As the browser sends the password the operator typed into its prompt.
  let password = 'wrong';
  await page.route('**/certs.php', (route) => route.continue({
    headers: { ...route.request().headers(),
               authorization: 'Basic ' + Buffer.from('admin:' + password).toString('base64') } }));
  await open();
  outcome = await refused(trustButton);
  check('trust with a wrong password refused', outcome === 'refused', outcome);
  check('still refused on disk', fs.readdirSync(path.join(dir, 'pki', 'rejected', 'certs')).length === 1);
  password = 'secret';
  await open();
  let resp = await click(trustButton);
  check('trust with the password', resp.status() === 200, resp.status());
  const message = await page.textContent('p.message');
  check('trust message', message === `Сертификат ${thumbprint} перенесён в доверенные.`, message);
  rows = await tableRows(trusted);
  check('now in the trusted table', rows.length === 1 && rows[0][3] === thumbprint, JSON.stringify(rows));
  rows = await tableRows(rejected);
  check('no longer refused', rows.length === 1 && rows[0][0] === 'Нет сертификатов', JSON.stringify(rows));
  check('moved on disk', fs.existsSync(path.join(dir, 'pki', 'trusted', 'certs', thumbprint.toLowerCase() + '.der')));

  resp = await click(`form:has(input[name=thumbprint][value="${thumbprint}"]):has(input[value=remove]) input[type=submit]`);
  check('remove with the password', resp.status() === 200, resp.status());
  rows = await tableRows(trusted);
  check('trusted table empty', rows.length === 1 && rows[0][0] === 'Нет сертификатов', JSON.stringify(rows));
  await page.unroute('**/certs.php');
}

async function main() {
  const thumbprint = refusedCertificate();
  const port = await startHost();
  const base = 'http://127.0.0.1:' + port;
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: browserPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1100, height: 800 },
  });
  try {
    const page = context.pages()[0] || await context.newPage();
    await page.goto(base + '/titek.php', { timeout: 30000 });

    check('page decoded as windows-1251',
          await page.evaluate(() => document.characterSet.toLowerCase()) === 'windows-1251');
    const title = await page.title();
    check('Cyrillic title', title === 'Текущие данные. Web-интерфейс ОРС-сервера.', title);
    const cells = await page.$$eval('table td', (tds) => tds.map((td) => td.textContent));
    check('Cyrillic tag name', cells.includes('Напряжение фазы А'), cells.join('|'));
    check('Cyrillic text value', cells.includes('Коммутатор <core>'), cells.join('|'));
    check('bad quality shown as no data', cells.includes('Нет данных'), cells.join('|'));
    check('markup in a name shown as text', cells.includes('<b>bold</b>&name'), cells.join('|'));
    check('no injected element', (await page.$$('td b')).length === 0);
    const header = await page.$$eval('table th', (ths) => ths.map((th) => th.textContent));
    check('header row', header.join('|') === '№|Устройство|Параметр|Значение', header.join('|'));
    check('current menu entry', (await page.textContent('nav a.current')) === 'Данные');

    // Pick one device and submit the form.
    await page.selectOption('select[name=p_ti]', 'Ping_router');
    await Promise.all([page.waitForNavigation({ timeout: 30000 }),
                       page.click('input[type=submit]')]);
    check('form submitted with the device', page.url().endsWith('/titek.php?p_ti=Ping_router'),
          page.url());
    const rows = await page.$$eval('table tr', (trs) =>
      trs.filter((tr) => tr.querySelector('td')).map((tr) =>
        Array.from(tr.querySelectorAll('td')).map((td) => td.textContent).join('|')));
    check('only that device', rows.length === 1 && rows[0] === '1|Ping_router|Доступность|1.000',
          rows.join(' / '));
    check('its option selected',
          await page.$eval('select[name=p_ti]', (s) => s.value) === 'Ping_router');

    // The screenshot must show the page, not an empty canvas.
    const png = await page.screenshot({ fullPage: true });
    const colours = await page.evaluate(async (b64) => {
      const img = new Image();
      img.src = 'data:image/png;base64,' + b64;
      await img.decode();
      const canvas = document.createElement('canvas');
      canvas.width = img.width;
      canvas.height = img.height;
      const ctx = canvas.getContext('2d');
      ctx.drawImage(img, 0, 0);
      const data = ctx.getImageData(0, 0, img.width, img.height).data;
      const seen = new Set();
      for (let i = 0; i < data.length; i += 4 * 7) {
        seen.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
      }
      return { count: seen.size, width: img.width, height: img.height };
    }, png.toString('base64'));
    check('screenshot is not blank', colours.count > 20 && colours.width > 500,
          JSON.stringify(colours));
    if (process.env.VELMORD_SCREENSHOT) fs.writeFileSync(process.env.VELMORD_SCREENSHOT, png);

    await page.goto(base + '/config.php', { timeout: 30000 });
    check('configuration page', (await page.title()) === 'Конфигурация ОРС-сервера.');

    // The JSON API as a browser script sees it: UTF-8 whatever the page's code page, and the
    // device filter. (Values keep rising under the host's updates.)
    const api = await page.evaluate(async () => {
      const get = async (url) => {
        const r = await fetch(url);
        return { status: r.status, type: r.headers.get('content-type'), body: await r.json() };
      };
      return {
        tags: await get('/api/tags'),
        ping: await get('/api/tags?device=' + encodeURIComponent('Ping_router')),
        devices: await get('/api/devices'),
      };
    });
    check('/api/tags answered as JSON', api.tags.status === 200 &&
          api.tags.type === 'application/json; charset=utf-8', JSON.stringify(api.tags.type));
    const byName = Object.fromEntries(api.tags.body.map((t) => [t.name, t]));
    check('/api/tags Cyrillic name and value', byName['Напряжение фазы А'] &&
          byName['Напряжение фазы А'].value >= 230.5 && byName['Напряжение фазы А'].quality === 'good',
          JSON.stringify(byName['Напряжение фазы А']));
    check('/api/tags text value', byName.sysDescr && byName.sysDescr.value === 'Коммутатор <core>',
          JSON.stringify(byName.sysDescr));
    check('/api/tags bad tag without value', api.tags.body.some((t) => t.quality === 'bad' && t.value === null));
    check('/api/tags?device= filters', api.ping.body.length === 1 && api.ping.body[0].device === 'Ping_router',
          JSON.stringify(api.ping.body));
    check('/api/devices lists the devices', api.devices.status === 200 &&
          api.devices.body.some((d) => d.name === 'Ping_router'), JSON.stringify(api.devices.body));
    // The trend chart of tag 1 (a day of 1 Hz values, 5 minutes of bad quality), reached from
    // its row: drawn, the bad stretch shaded, another range chosen.
    await page.goto(base + '/titek.php', { timeout: 30000 });
    await Promise.all([page.waitForNavigation({ timeout: 30000 }),
                       page.click('table tr td a[href="chart.php?tag=1"]')]);
    check('row link opens the chart', page.url().endsWith('/chart.php?tag=1'), page.url());
    check('chart page decoded as windows-1251',
          await page.evaluate(() => document.characterSet.toLowerCase()) === 'windows-1251');
    const chart = async () => page.evaluate(() => {
      const svg = document.querySelector('svg.chart');
      const line = document.querySelector('svg.chart path.line');
      const gaps = Array.from(document.querySelectorAll('svg.chart rect.gap'))
        .map((r) => r.getBoundingClientRect().width);
      const chosen = document.querySelector('p.ranges b');
      return {
        svg: !!svg && svg.getBoundingClientRect().width >= 700,
        lineLength: line ? line.getTotalLength() : 0,
        gaps,
        chosen: chosen ? chosen.textContent : '',
        depth: (document.querySelector('p.history-depth') || {}).textContent || '',
      };
    });
    let c = await chart();
    check('chart drawn', c.svg && c.lineLength > 700, JSON.stringify(c));
    check('bad stretch shown as a gap', c.gaps.length === 1 && c.gaps[0] > 40 && c.gaps[0] < 80,
          JSON.stringify(c.gaps));
    check('hour chosen', c.chosen === 'час', c.chosen);
    check('history depth said', c.depth.startsWith('История хранится с '), c.depth);
    await Promise.all([page.waitForNavigation({ timeout: 30000 }),
                       page.click('p.ranges a[href$="range=day"]')]);
    c = await chart();
    check('range changed to a day', page.url().endsWith('range=day') && c.chosen === 'сутки' &&
          c.svg && c.lineLength > 700, page.url() + ' ' + JSON.stringify(c));
    check('a day: the gap is narrow', c.gaps.length === 1 && c.gaps[0] < 10, JSON.stringify(c.gaps));
    const hist = await page.evaluate(async () => {
      const r = await fetch('/api/history?tag=1&points=24&from=' + (Date.now() - 86400000) +
                            '&to=' + Date.now());
      return { status: r.status, body: await r.json() };
    });
    check('/api/history columns', hist.status === 200 && hist.body.columns.length === 24 &&
          hist.body.columns.some((k) => k.gap), JSON.stringify(hist).slice(0, 300));

    // Opened directly, the answer is the JSON text.
    const resp = await page.goto(base + '/api/tags?device=Ping_router', { timeout: 30000 });
    check('/api/tags opened in the browser', resp.status() === 200 &&
          JSON.parse(await resp.text())[0].name === 'Доступность', await resp.text());

    await certificatesPage(page, base, thumbprint);
  } finally {
    await context.close();
  }
}

main().then(() => {
  clearTimeout(guard);
  cleanup();
  process.exit(failures === 0 ? 0 : 1);
}, (e) => {
  console.log('FAIL: ' + (e && e.stack ? e.stack : e));
  clearTimeout(guard);
  cleanup();
  process.exit(1);
});
