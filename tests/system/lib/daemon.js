"use strict";
// Starts the meter simulator and the velmord service as child processes for end-to-end tests.
// Every wait is bounded; every child still alive when the test process ends is killed.
const { spawn } = require("node:child_process");
const net = require("node:net");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const readline = require("node:readline");

const children = new Set();
function killAll() {
    for (const c of children) {
        try { c.kill("SIGKILL"); } catch (_) { /* already gone */ }
    }
}
process.on("exit", killAll);
for (const sig of ["SIGINT", "SIGTERM"]) {
    process.on(sig, () => { killAll(); process.exit(1); });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function required(name) {
    const v = process.env[name];
    if (!v) throw new Error(`environment variable ${name} is not set`);
    return v;
}

// Loopback ports no other test or client socket takes meanwhile.
const { freePort } = require("../../lib/free_port");

// Resolves once something accepts TCP connections on the loopback port; bounded in attempts.
async function waitForPort(port, isAlive, attempts = 300) {
    for (let i = 0; i < attempts; i++) {
        if (!isAlive()) throw new Error("the process ended before it listened");
        const ok = await new Promise((resolve) => {
            const s = net.connect({ host: "127.0.0.1", port });
            s.once("connect", () => { s.destroy(); resolve(true); });
            s.once("error", () => resolve(false));
        });
        if (ok) return;
        await sleep(100);
    }
    throw new Error(`nothing listens on port ${port}`);
}

// Calls pred() (which may be async) every 50 ms until it returns a truthy value; bounded rounds.
async function waitFor(pred, ms, what) {
    const rounds = Math.ceil(ms / 50);
    for (let i = 0; i < rounds; i++) {
        const v = await pred();
        if (v) return v;
        await sleep(50);
    }
    throw new Error(`gave up waiting for ${what}`);
}

// A child process with its output collected line by line.
function track(proc, name) {
    children.add(proc);
    const out = { lines: [], stderr: "", exited: false };
    out.exit = new Promise((resolve) => proc.once("exit", (code, signal) => {
        out.exited = true;
        children.delete(proc);
        resolve({ code, signal });
    }));
    readline.createInterface({ input: proc.stdout }).on("line", (l) => out.lines.push(l));
    proc.stderr.on("data", (d) => {
        out.stderr += d;
        if (process.env.SYSTEM_TEST_VERBOSE) process.stderr.write(`[${name}] ${d}`);
    });
    return out;
}

// Ends a child: SIGTERM, then SIGKILL when it has not gone within ms. Returns its exit status.
async function terminate(proc, out, ms = 15000) {
    if (!out.exited) proc.kill("SIGTERM");
    const res = await Promise.race([out.exit, sleep(ms).then(() => null)]);
    if (res) return res;
    proc.kill("SIGKILL");
    await out.exit;
    return { code: null, signal: "SIGKILL", timedOut: true };
}

// meter_sim on a pseudo-terminal. Returns { pty ("pts/N"), set(meterIndex, misbehave), stop() }.
async function startSimulator(config, dir) {
    const file = path.join(dir, "sim.json");
    fs.writeFileSync(file, JSON.stringify(config));
    const proc = spawn(required("METER_SIM"), [file, "--seconds", "600"], { stdio: ["pipe", "pipe", "pipe"] });
    const out = track(proc, "meter_sim");
    const line = await waitFor(() => out.lines.find((l) => l.startsWith("PTY ")) || out.exited, 10000,
        "the simulator's PTY line");
    if (line === true) throw new Error(`meter_sim ended: ${out.stderr}`);
    const pty = line.slice("PTY /dev/".length).trim();

    async function set(index, misbehave) {
        const from = out.lines.length;
        proc.stdin.write(`set ${index} ${JSON.stringify(misbehave)}\n`);
        const answer = await waitFor(() => out.lines.slice(from).find((l) => /^(OK|ERROR)/.test(l)), 5000,
            "the simulator's answer");
        if (answer !== "OK") throw new Error(`meter_sim: ${answer}`);
    }
    return { pty, set, stop: () => terminate(proc, out, 5000) };
}

// The velmord service in the foreground in a program directory of its own, with the OPC UA server
// library beside it. config: the "config_server.cfg" text (a Buffer for single-byte names);
// opts.cnfIni replaces the default "cnf.ini" (web server off), opts.env adds to the environment.
async function startDaemon(dir, config, opts = {}) {
    const bin = path.join(dir, "velmord");
    fs.copyFileSync(required("VELMORD_BIN"), bin);
    fs.chmodSync(bin, 0o755);
    fs.copyFileSync(required("UA_LIB"), path.join(dir, "libopcua3.so"));
    // The OPC UA client library, for the tests that mirror other servers.
    if (process.env.UA_CLI_LIB) fs.copyFileSync(process.env.UA_CLI_LIB, path.join(dir, "libopcuacli4.so"));
    fs.writeFileSync(path.join(dir, "config_server.cfg"), config);
    fs.writeFileSync(path.join(dir, "cnf.ini"), opts.cnfIni ??
        "[UseWebServer]\nUseWebServer=0\n[Save_Obmen_v_File]\nSave_Obmen_v_File=0\n" +
        "[Save_Short_log_to_file]\nSave_Short_log_to_file=0\n");
    const proc = spawn(bin, ["--foreground"], {
        cwd: dir,
        env: { ...process.env, VELMORD_INSTALL_PATH: bin, ...(opts.env ?? {}) },
        stdio: ["ignore", "pipe", "pipe"],
    });
    const out = track(proc, "velmord");
    return {
        dir,
        out,
        pid: proc.pid,
        waitListening: (port) => waitForPort(port, () => !out.exited),
        // SIGTERM and the exit status.
        stop: () => terminate(proc, out),
        log: () => `stdout:\n${out.lines.join("\n")}\nstderr:\n${out.stderr}`,
    };
}

// An HTTP request to 127.0.0.1:port, bounded in time; password: Basic authentication (user
// "admin"); a body is sent form-encoded. Resolves { status, body } (body as latin1 text, as the
// Windows-1251 pages are bytes).
function httpRequest(port, method, target, body, password) {
    const http = require("node:http");
    return new Promise((resolve, reject) => {
        const headers = {};
        if (password !== undefined) {
            headers.Authorization = "Basic " + Buffer.from(`admin:${password}`).toString("base64");
        }
        if (body !== undefined) headers["Content-Type"] = "application/x-www-form-urlencoded";
        const req = http.request({ host: "127.0.0.1", port, method, path: target, headers, timeout: 10000 }, (res) => {
            const chunks = [];
            res.on("data", (c) => chunks.push(c));
            res.on("end", () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString("latin1") }));
        });
        req.on("timeout", () => req.destroy(new Error(`${method} ${target} timed out`)));
        req.on("error", reject);
        req.end(body);
    });
}

// cnf.ini with the web server on 127.0.0.1:port (the test sets VELMORD_WEB_ADDRESS) and a
// configuration password.
function webCnfIni(port, password) {
    return `[UseWebServer]\nUseWebServer=1\n[Port_WebServ]\nPort_WebServ=${port}\n[pwd]\npwd=${password}\n`;
}

function tempDir(prefix) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
    process.on("exit", () => fs.rmSync(dir, { recursive: true, force: true }));
    return dir;
}

module.exports = { startSimulator, startDaemon, freePort, tempDir, waitFor, sleep, killAll, httpRequest, webCnfIni };
