"use strict";
// A mosquitto broker for the daemon tests, and publishing to it with mosquitto_pub.
const fs = require("node:fs");
const net = require("node:net");
const path = require("node:path");
const { spawn, execFileSync } = require("node:child_process");
const { waitFor } = require("./daemon");

function requireTool(name) {
    try {
        execFileSync("sh", ["-c", `command -v ${name}`], { stdio: "ignore" });
    } catch (_) {
        throw new Error(`${name} is missing: run scripts/install-deps.sh (Debian packages mosquitto, mosquitto-clients)`);
    }
}

// mosquitto in the foreground on a loopback port of its own, anonymous access.
async function startBroker(dir, port) {
    const conf = path.join(dir, "mosquitto.conf");
    fs.writeFileSync(conf, `${process.getuid() === 0 ? "user root\n" : ""}persistence false\n` +
        `log_dest file ${path.join(dir, "broker.log")}\nlistener ${port} 127.0.0.1\nallow_anonymous true\n`);
    const proc = spawn("mosquitto", ["-c", conf], { stdio: ["ignore", "ignore", "pipe"] });
    let exited = false;
    proc.once("exit", () => { exited = true; });
    process.on("exit", () => { try { proc.kill("SIGKILL"); } catch (_) { /* gone */ } });
    await waitFor(() => new Promise((resolve) => {
        if (exited) return resolve(false);
        const s = net.connect({ host: "127.0.0.1", port });
        s.once("connect", () => { s.destroy(); resolve(true); });
        s.once("error", () => resolve(false));
    }), 10000, `mosquitto on port ${port}`);
    return {
        stop: async () => {
            if (exited) return;
            proc.kill("SIGTERM");
            await waitFor(() => exited, 5000, "mosquitto to end");
        },
    };
}

function mqttPub(port, topic, payload, retain) {
    execFileSync("mosquitto_pub", ["-h", "127.0.0.1", "-p", String(port), "-t", topic, "-m", payload,
        ...(retain ? ["-r"] : [])], { timeout: 10000 });
}

module.exports = { requireTool, startBroker, mqttPub };
