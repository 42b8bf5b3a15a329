"use strict";
// A three-node RabbitMQ cluster on loopback with the MQTT plugin (Sparkplug topics allowed):
// every node with ports, directories, Erlang port mapper and cookie of its own under the test's
// directory. Started as root, the broker runs as the rabbitmq user (its directories belong to
// that user); otherwise as the calling user. Node A starts first and forms the cluster, B and C
// join it through the classic peer list.
const { execFileSync } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");
const mqtt = require("mqtt");
const env = require("./env");

const SERVER = "/usr/lib/rabbitmq/bin/rabbitmq-server";

function owner() {
    if (process.getuid() !== 0) return null;
    const line = execFileSync("getent", ["passwd", "rabbitmq"], { encoding: "utf8" }).trim().split(":");
    return { uid: Number(line[2]), gid: Number(line[3]) };
}

function chownTree(p, who) {
    if (!who) return;
    fs.chownSync(p, who.uid, who.gid);
    if (fs.statSync(p).isDirectory()) for (const e of fs.readdirSync(p)) chownTree(path.join(p, e), who);
}

async function startRabbitCluster(dir, names = ["A", "B", "C"]) {
    if (!fs.existsSync(SERVER)) {
        throw new Error(`${SERVER} is missing: run scripts/install-deps.sh (Debian package rabbitmq-server)`);
    }
    const who = owner();
    const base = path.join(dir, "rabbitmq");
    // The broker's user passes through the test's directory to its own.
    if (who) fs.chmodSync(dir, 0o711);
    fs.mkdirSync(base, { mode: 0o700 });
    // One cookie for the three nodes, written before any of them starts.
    fs.writeFileSync(path.join(base, ".erlang.cookie"), crypto.randomBytes(16).toString("hex"), { mode: 0o400 });
    fs.writeFileSync(path.join(base, "enabled_plugins"), "[rabbitmq_mqtt].\n");
    fs.writeFileSync(path.join(base, "env.conf"), "");
    const epmd = await env.freePort();
    const nodes = [];
    for (const name of names) {
        nodes.push({ name, node: `velmord${name}@localhost`, amqp: await env.freePort(), dist: await env.freePort(),
            mqtt: await env.freePort() });
    }
    const peers = nodes.map((n, i) => `cluster_formation.classic_config.nodes.${i + 1} = ${n.node}`).join("\n");
    const writeConf = (n) => {
        const conf = path.join(base, `${n.name}.conf`);
        fs.writeFileSync(conf, [
            `listeners.tcp.default = 127.0.0.1:${n.amqp}`,
            `mqtt.listeners.tcp.default = 127.0.0.1:${n.mqtt}`,
            "mqtt.allow_anonymous = true",
            "mqtt.sparkplug = true",
            "cluster_formation.peer_discovery_backend = classic_config",
            peers,
            "log.console = true",
            "log.console.level = warning",
            "log.file = false",
            "",
        ].join("\n"));
        chownTree(conf, who);
    };
    for (const n of nodes) {
        n.dir = path.join(base, n.name);
        fs.mkdirSync(n.dir);
        writeConf(n);
    }
    chownTree(base, who);
    const t0 = Date.now();

    function start(n) {
        const vars = {
            HOME: base,
            RABBITMQ_CONF_ENV_FILE: path.join(base, "env.conf"),
            RABBITMQ_NODENAME: n.node,
            RABBITMQ_DIST_PORT: String(n.dist),
            RABBITMQ_CONFIG_FILE: path.join(base, `${n.name}.conf`),
            RABBITMQ_ENABLED_PLUGINS_FILE: path.join(base, "enabled_plugins"),
            RABBITMQ_MNESIA_BASE: n.dir,
            RABBITMQ_LOG_BASE: n.dir,
            RABBITMQ_PID_FILE: path.join(n.dir, "pid"),
            RABBITMQ_ADVANCED_CONFIG_FILE: path.join(n.dir, "advanced.config"),
            // The shell execs the Erlang VM itself: the spawned process is the node.
            RUNNING_UNDER_SYSTEMD: "1",
            ERL_CRASH_DUMP: path.join(n.dir, "erl_crash.dump"),
            ERL_EPMD_PORT: String(epmd),
            ERL_EPMD_ADDRESS: "127.0.0.1",
            // Shared cores: schedulers that do not spin while idle; distribution on loopback only.
            RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS:
                "+sbwt none +sbwtdcpu none +sbwtdio none -kernel inet_dist_use_interface {127,0,0,1}",
        };
        const cmd = who ? "setpriv" : SERVER;
        const args = who ? ["--reuid", String(who.uid), "--regid", String(who.gid), "--init-groups", SERVER] : [];
        n.proc = env.spawnTracked(cmd, args, { cwd: base, env: { ...process.env, ...vars } }, `rabbit-${n.name}`);
    }

    // A port picked as free can be taken before the node binds it: then the node starts again
    // on new ports (its name, and so the cluster's peer list, stays).
    async function ready(n) {
        for (let attempt = 1; ; attempt++) {
            await env.waitFor(async () => n.proc.exited || await env.portOpen(n.mqtt), 90000,
                `rabbitmq ${n.name} MQTT port`);
            if (!n.proc.exited) return;
            if (attempt === 3 || !/could not bind|eaddrinuse/i.test(n.proc.out)) {
                throw new Error(`rabbitmq ${n.name} ended: ${n.proc.out}`);
            }
            Object.assign(n, { amqp: await env.freePort(), dist: await env.freePort(), mqtt: await env.freePort() });
            writeConf(n);
            start(n);
        }
    }

    // A node that takes longer than a few seconds to stop is killed: its files are thrown away.
    const stopNode = (n, signal) => (n.proc ? env.endProcess(n.proc, signal, 5000) : Promise.resolve());
    const stop = async () => {
        await Promise.all(nodes.map((n) => stopNode(n, "SIGTERM")));
        // The port mapper (a daemon, no child of ours) refuses to end while it still lists a node
        // that has just gone.
        for (let i = 0; i < 50; i++) {
            let out;
            try {
                out = execFileSync("epmd", ["-kill"], { env: { ...process.env, ERL_EPMD_PORT: String(epmd) },
                    encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
            } catch (_) { break; /* not running */ }
            if (/Killed/.test(out)) break;
            await env.sleep(100);
        }
    };

    const [first, ...rest] = nodes;
    const phases = {};
    const lap = (what) => { phases[what] = (Date.now() - t0) / 1000; };
    try {
        start(first);
        await ready(first);
        lap("first node");
        rest.forEach(start);
        for (const n of rest) await ready(n);
        lap("all nodes");
        // The cluster routes: a QoS 1 message published on the first node reaches a subscriber
        // on every other node.
        for (const n of rest) await routed(first.mqtt, n.mqtt);
        lap("routing");
    } catch (e) {
        await stop();
        throw e;
    }
    return {
        nodes,
        phases,
        kill: (name) => stopNode(nodes.find((n) => n.name === name), "SIGKILL"),
        stop,
        log: () => nodes.map((n) => `--- ${n.name}\n${n.proc.out}`).join("\n"),
    };
}

function connect(port, id) {
    const c = mqtt.connect(`mqtt://127.0.0.1:${port}`, { reconnectPeriod: 0, connectTimeout: 5000, protocolVersion: 4,
        clientId: id });
    return new Promise((resolve) => {
        const t = setTimeout(() => { c.end(true); resolve(null); }, 6000);
        c.once("connect", () => { clearTimeout(t); resolve(c); });
        c.once("error", () => { clearTimeout(t); c.end(true); resolve(null); });
    });
}

async function routed(fromPort, toPort) {
    await env.waitFor(async () => {
        const sub = await connect(toPort, `probe-sub-${toPort}`);
        const pub = sub && await connect(fromPort, `probe-pub-${fromPort}`);
        let ok = false;
        try {
            if (pub) {
                const got = new Promise((resolve) => sub.once("message", () => resolve(true)));
                await sub.subscribeAsync(`probe/${toPort}`, { qos: 1 });
                await pub.publishAsync(`probe/${toPort}`, "x", { qos: 1 });
                ok = await Promise.race([got, env.sleep(2000).then(() => false)]);
            }
        } catch (_) { ok = false; }
        if (sub) sub.end(true);
        if (pub) pub.end(true);
        return ok;
    }, 60000, `messages from port ${fromPort} to port ${toPort}`);
}

module.exports = { startRabbitCluster };
