"use strict";
// Processes of the northbound tests: mosquitto brokers and the velmord service, each on loopback
// ports of its own, every wait bounded, every child killed when the test process ends.
const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const http = require("node:http");

const children = new Set();
process.on("exit", () => {
    for (const c of children) {
        try { c.kill("SIGKILL"); } catch (_) { /* gone */ }
    }
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function required(name) {
    const v = process.env[name];
    if (!v) throw new Error(`environment variable ${name} is not set`);
    return v;
}

function requireTool(name, pkg) {
    try {
        execFileSync("sh", ["-c", `command -v ${name}`], { stdio: "ignore" });
    } catch (_) {
        throw new Error(`${name} is missing: run scripts/install-deps.sh (Debian package ${pkg})`);
    }
}

// Loopback ports no other test or client socket takes meanwhile.
const { freePort } = require("../../lib/free_port");

async function waitFor(pred, ms, what) {
    const rounds = Math.ceil(ms / 50);
    for (let i = 0; i < rounds; i++) {
        const v = await pred();
        if (v) return v;
        await sleep(50);
    }
    throw new Error(`gave up waiting for ${what}`);
}

function portOpen(port) {
    return new Promise((resolve) => {
        const s = net.connect({ host: "127.0.0.1", port });
        s.once("connect", () => { s.destroy(); resolve(true); });
        s.once("error", () => resolve(false));
    });
}

function tempDir(prefix) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
    process.on("exit", () => fs.rmSync(dir, { recursive: true, force: true }));
    return dir;
}

function spawnTracked(cmd, args, opts, name) {
    const proc = spawn(cmd, args, { stdio: ["ignore", "pipe", "pipe"], ...opts });
    children.add(proc);
    const state = { proc, out: "", exited: false };
    state.exit = new Promise((resolve) => proc.once("exit", (code, signal) => {
        state.exited = true;
        children.delete(proc);
        resolve({ code, signal });
    }));
    proc.stdout.on("data", (d) => { state.out += d; if (process.env.NB_VERBOSE) process.stderr.write(`[${name}] ${d}`); });
    proc.stderr.on("data", (d) => { state.out += d; if (process.env.NB_VERBOSE) process.stderr.write(`[${name}] ${d}`); });
    return state;
}

async function endProcess(state, signal = "SIGTERM", ms = 10000) {
    if (state.exited) return;
    state.proc.kill(signal);
    const done = await Promise.race([state.exit, sleep(ms).then(() => null)]);
    if (!done) {
        state.proc.kill("SIGKILL");
        await state.exit;
    }
}

// mosquitto in the foreground on a loopback port, anonymous access, no persistence.
async function startMosquitto(dir, port, name = "mosquitto") {
    requireTool("mosquitto", "mosquitto");
    const conf = path.join(dir, `${name}-${port}.conf`);
    fs.writeFileSync(conf, `${process.getuid() === 0 ? "user root\n" : ""}persistence false\n` +
        `log_dest stdout\nlistener ${port} 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\n`);
    const st = spawnTracked("mosquitto", ["-c", conf], {}, name);
    await waitFor(async () => st.exited || await portOpen(port), 10000, `${name} on port ${port}`);
    if (st.exited) throw new Error(`${name} ended: ${st.out}`);
    return { port, stop: () => endProcess(st), kill: () => endProcess(st, "SIGKILL"), log: () => st.out };
}

// The velmord service in the foreground in its own program directory, with its web server.
async function startVelmord(dir, config, webPort) {
    const bin = path.join(dir, "velmord");
    if (!fs.existsSync(bin)) {
        fs.copyFileSync(required("VELMORD_BIN"), bin);
        fs.chmodSync(bin, 0o755);
    }
    fs.writeFileSync(path.join(dir, "config_server.cfg"), JSON.stringify(config));
    fs.writeFileSync(path.join(dir, "cnf.ini"),
        `[UseWebServer]\nUseWebServer=1\n[Port_WebServ]\nPort_WebServ=${webPort}\n` +
        "[Save_Obmen_v_File]\nSave_Obmen_v_File=0\n[Save_Short_log_to_file]\nSave_Short_log_to_file=0\n");
    const st = spawnTracked(bin, ["--foreground"], { cwd: dir, env: { ...process.env, VELMORD_INSTALL_PATH: bin } },
        "velmord");
    await waitFor(async () => st.exited || await portOpen(webPort), 20000, "velmord's web server");
    if (st.exited) throw new Error(`velmord ended: ${st.out}`);
    return {
        pid: st.proc.pid,
        stop: () => endProcess(st, "SIGTERM", 15000),
        kill: () => endProcess(st, "SIGKILL"),
        log: () => st.out,
        api: (p) => getJson(webPort, p),
    };
}

function getJson(port, p) {
    return new Promise((resolve, reject) => {
        const req = http.get({ host: "127.0.0.1", port, path: p, timeout: 5000 }, (res) => {
            let body = "";
            res.setEncoding("utf8");
            res.on("data", (d) => { body += d; });
            res.on("end", () => {
                try { resolve(JSON.parse(body)); } catch (e) { reject(new Error(`${p}: ${e.message}: ${body}`)); }
            });
        });
        req.on("timeout", () => req.destroy(new Error(`${p}: timed out`)));
        req.on("error", reject);
    });
}

// An MQTT device of velmord: tags subscribed on the source broker, topic src/<device>/<tag>.
function mqttDevice(name, brokerPort, tags) {
    const param = (n, v) => ({ Name: n, Value: v });
    return {
        Driver_Name: "mqtt",
        Params: [param("Name_dev", name), param("IP_addr", "127.0.0.1"), param("Port", String(brokerPort)),
            param("KeepAlive", "5"), param("Protocol", "3.1.1"), param("QoS", "1")],
        tags: tags.map((t) => ({ Name: t.name, Topic_sub: `src/${name}/${t.name}`, Type_tag: t.type || "analog" })),
    };
}

module.exports = {
    sleep, required, requireTool, freePort, waitFor, tempDir, spawnTracked, endProcess, startMosquitto,
    startVelmord, getJson, mqttDevice, portOpen,
};
