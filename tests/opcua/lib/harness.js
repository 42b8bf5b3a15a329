"use strict";
// Starts ua_host (the OPC UA server library behind its C interface) on a free loopback port and
// gives the tests a line-based handle on it. Every child is killed when the test process ends.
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

// Loopback ports no other test or client socket takes meanwhile.
const { freePort } = require("../../lib/free_port");

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves once something accepts TCP connections on the port; bounded in attempts.
async function waitForPort(port, attempts = 300, gaveUp = () => null) {
    for (let i = 0; i < attempts; i++) {
        const why = gaveUp();
        if (why) throw new Error(why);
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

function required(name) {
    const v = process.env[name];
    if (!v) throw new Error(`environment variable ${name} is not set`);
    return v;
}

let pkiDir = null;
// One certificate store per test process: the key is created once and reused.
function sharedPkiDir() {
    if (!pkiDir) {
        pkiDir = fs.mkdtempSync(path.join(os.tmpdir(), "velmord-ua-pki-"));
        process.on("exit", () => fs.rmSync(pkiDir, { recursive: true, force: true }));
    }
    return pkiDir + "/";
}

/**
 * Starts ua_host. opts: user, password, byPwd, writable, options ({key: value}), benchVars.
 * Returns { port, url, lines, send(cmd), waitLine(re, ms), stop() }.
 */
async function startHost(opts = {}) {
    const port = await freePort();
    const args = [
        "--lib", required("UA_LIB"),
        "--port", String(port),
        "--user", opts.user ?? "",
        "--password", opts.password ?? "",
        "--by-pwd", opts.byPwd ? "1" : "0",
        "--writable", opts.writable === false ? "0" : "1",
        "--pki", opts.pki ?? sharedPkiDir(),
    ];
    for (const [k, v] of Object.entries(opts.options ?? {})) args.push("--option", `${k}=${v}`);
    if (opts.benchVars) args.push("--bench-vars", String(opts.benchVars));
    if (opts.history) args.push("--history", String(opts.history));

    const proc = spawn(required("UA_HOST"), args, { stdio: ["pipe", "pipe", "pipe"] });
    children.add(proc);
    const lines = [];
    const waiters = [];
    let exited = false;
    const exitPromise = new Promise((resolve) => proc.once("exit", (code, sig) => {
        exited = true;
        children.delete(proc);
        // Nobody waits for a line from a process that is gone.
        setTimeout(() => {
            for (const w of waiters.splice(0)) {
                clearTimeout(w.timer);
                w.reject(new Error(`ua_host exited (${code ?? sig}) before printing ${w.re}; stderr: ${stderr}`));
            }
        }, 50);
        resolve({ code, sig });
    }));
    readline.createInterface({ input: proc.stdout }).on("line", (line) => {
        lines.push(line);
        for (const w of [...waiters]) {
            if (w.re.test(line)) {
                waiters.splice(waiters.indexOf(w), 1);
                clearTimeout(w.timer);
                w.resolve(line);
            }
        }
    });
    let stderr = "";
    proc.stderr.on("data", (d) => {
        stderr += d;
        if (process.env.UA_VERBOSE) process.stderr.write(d);
    });

    // Waits for the next line matching re (or one already seen after index `from`).
    function waitLine(re, ms = 10000, from = 0) {
        const seen = lines.slice(from).find((l) => re.test(l));
        if (seen) return Promise.resolve(seen);
        return new Promise((resolve, reject) => {
            const w = { re, resolve, reject };
            w.timer = setTimeout(() => {
                waiters.splice(waiters.indexOf(w), 1);
                reject(new Error(`ua_host: no line matching ${re} within ${ms} ms; stderr: ${stderr}`));
            }, ms);
            waiters.push(w);
        });
    }

    let cmdLock = Promise.resolve();
    // Sends one command and waits for its acknowledgement.
    function send(cmd) {
        const run = async () => {
            const from = lines.length;
            proc.stdin.write(cmd + "\n");
            for (let i = 0; i < 1000; i++) {
                const idx = lines.slice(from).findIndex((l) => l === "ok" || l.startsWith("error "));
                if (idx >= 0) {
                    const l = lines[from + idx];
                    if (l !== "ok") throw new Error(`ua_host refused "${cmd}": ${l}`);
                    return;
                }
                if (exited) throw new Error(`ua_host exited; stderr: ${stderr}`);
                await sleep(10);
            }
            throw new Error(`ua_host: no answer to "${cmd}"`);
        };
        cmdLock = cmdLock.then(run, run);
        return cmdLock;
    }

    async function stop() {
        if (exited) return exitPromise;
        try { proc.stdin.end("stop\n"); } catch (_) { /* pipe closed */ }
        const res = await Promise.race([exitPromise, sleep(8000).then(() => null)]);
        if (res) return res;
        proc.kill("SIGKILL");
        await exitPromise;
        throw new Error("ua_host did not stop within 8 s of setrunning_bool(false)");
    }

    await waitLine(/^started$/, 30000);
    await waitForPort(port, 300, () => (lines.includes("server returned") || exited
        ? `the server stopped before listening on ${port}; stderr: ${stderr}` : null));
    // UA_CAPTURE_DIR: clients go through a recording relay (fuzz corpus refresh).
    let url = `opc.tcp://127.0.0.1:${port}`;
    let proxy = null;
    if (process.env.UA_CAPTURE_DIR) {
        proxy = await require("./proxy").startProxy(port);
        url = `opc.tcp://127.0.0.1:${proxy.port}`;
    }
    const stopHost = stop;
    return {
        port, proc, lines, send, waitLine,
        stop: async () => { if (proxy) await proxy.close(); return stopHost(); },
        url,
        stderr: () => stderr,
        exited: () => exited,
    };
}

// OPC UA DateTime (100 ns since 1601) of a JS millisecond time, as a decimal string.
function uaDateTime(ms) {
    return (BigInt(ms) * 10000n + 116444736000000000n).toString();
}

module.exports = { startHost, freePort, sleep, uaDateTime, waitForPort, killAll };
