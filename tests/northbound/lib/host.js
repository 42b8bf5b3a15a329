"use strict";
// A Sparkplug B host application: subscribes to a group, decodes every payload with the
// independent decoder of the npm package sparkplug-payload and checks what an edge node owes a
// host: NBIRTH with bdSeq first, seq 0..255 without a gap, every DDATA alias announced in its
// DBIRTH, NDEATH with the bdSeq of the NBIRTH. Every violation is kept in `errors`.
const mqtt = require("mqtt");
const sparkplug = require("sparkplug-payload").get("spBv1.0");

const num = (v) => (v !== null && typeof v === "object" && typeof v.toNumber === "function" ? v.toNumber() : v);

class Host {
    constructor(port, group, hostId) {
        this.port = port;
        this.group = group;
        this.hostId = hostId;
        this.errors = [];
        this.births = [];     // NBIRTH payloads
        this.deaths = [];     // NDEATH bdSeq values
        this.dbirths = {};    // device -> last DBIRTH metrics
        this.aliases = {};    // device -> alias -> name
        this.changes = [];    // every data metric: {device, name, value, ts, historical, good, props}
        this.answers = [];    // metrics with a Write_status property
        this.seq = null;
        this.bdSeq = null;
        this.messages = 0;
    }

    async connect() {
        this.client = mqtt.connect(`mqtt://127.0.0.1:${this.port}`, {
            clientId: `host-${process.pid}-${Math.random().toString(16).slice(2)}`,
            reconnectPeriod: 200, connectTimeout: 5000, protocolVersion: 4,
        });
        this.client.on("message", (topic, payload) => this.onMessage(topic, payload));
        // A broker without persistence forgets the retained STATE: say it again on every connect.
        this.client.on("connect", () => {
            if (this.online !== undefined) this.setState(this.online).catch(() => {});
        });
        this.client.on("error", () => { /* reconnects by itself */ });
        await new Promise((resolve, reject) => {
            const t = setTimeout(() => reject(new Error("host: no connection")), 10000);
            this.client.once("connect", () => { clearTimeout(t); resolve(); });
        });
        await this.client.subscribeAsync(`spBv1.0/${this.group}/#`, { qos: 1 });
    }

    // Sparkplug 3.0 STATE, retained.
    async setState(online) {
        this.online = online;
        await this.client.publishAsync(`spBv1.0/STATE/${this.hostId}`,
            JSON.stringify({ online, timestamp: Date.now() }), { qos: 1, retain: true });
    }

    async command(type, edge, device, metrics) {
        const topic = `spBv1.0/${this.group}/${type}/${edge}${device ? "/" + device : ""}`;
        await this.client.publishAsync(topic, sparkplug.encodePayload({ timestamp: Date.now(), metrics }), { qos: 0 });
    }

    onMessage(topic, payload) {
        const parts = topic.split("/");
        const type = parts[2];
        const device = parts[4];
        if (!["NBIRTH", "NDEATH", "DBIRTH", "DDATA", "NDATA", "DDEATH"].includes(type)) return;
        let p;
        try {
            p = sparkplug.decodePayload(payload);
        } catch (e) {
            this.errors.push(`${topic}: undecodable: ${e.message}`);
            return;
        }
        this.messages++;
        if (type === "NDEATH") {
            const bd = (p.metrics || []).find((m) => m.name === "bdSeq");
            if (!bd) this.errors.push("NDEATH without bdSeq");
            else this.deaths.push(num(bd.value));
            return;
        }
        const seq = num(p.seq);
        if (type === "NBIRTH") {
            const bd = (p.metrics || []).find((m) => m.name === "bdSeq");
            if (!bd) this.errors.push("NBIRTH without bdSeq");
            const rebirth = (p.metrics || []).find((m) => m.name === "Node Control/Rebirth");
            if (!rebirth || rebirth.type !== "Boolean") this.errors.push("NBIRTH without Node Control/Rebirth");
            if (seq !== 0) this.errors.push(`NBIRTH seq ${seq}`);
            this.bdSeq = bd ? num(bd.value) : null;
            this.births.push(p);
            this.seq = 0;
            this.aliases = {};
            return;
        }
        if (this.seq === null) {
            this.errors.push(`${type} before any NBIRTH`);
            return;
        }
        if (seq !== (this.seq + 1) % 256) this.errors.push(`${topic}: seq ${seq} after ${this.seq}`);
        this.seq = seq;
        if (type === "DBIRTH") {
            this.dbirths[device] = p.metrics;
            this.aliases[device] = {};
            for (const m of p.metrics) {
                if (m.name === undefined || m.alias === undefined || !m.type) {
                    this.errors.push(`DBIRTH ${device}: metric without name, alias or datatype`);
                    continue;
                }
                if (!m.properties || !m.properties.Quality) this.errors.push(`DBIRTH ${device}/${m.name}: no quality`);
                this.aliases[device][num(m.alias)] = m.name;
            }
            return;
        }
        if (type === "DDATA") {
            const known = this.aliases[device];
            if (!known) {
                this.errors.push(`DDATA for ${device} before its DBIRTH`);
                return;
            }
            for (const m of p.metrics) {
                const name = known[num(m.alias)];
                if (name === undefined) {
                    this.errors.push(`DDATA ${device}: alias ${num(m.alias)} not in the DBIRTH`);
                    continue;
                }
                const props = m.properties || {};
                const change = {
                    device, name, value: num(m.value), ts: num(m.timestamp), historical: m.isHistorical === true,
                    good: !props.Quality || num(props.Quality.value) === 192,
                };
                if (props.Write_status) this.answers.push({ ...change, status: num(props.Write_status.value) });
                else this.changes.push(change);
            }
        }
    }

    // The latest value of every metric: the DBIRTHs, then the live changes in arrival order.
    current() {
        const out = {};
        for (const [device, metrics] of Object.entries(this.dbirths)) {
            for (const m of metrics) {
                const q = m.properties && m.properties.Quality ? num(m.properties.Quality.value) : 192;
                out[`${device}/${m.name}`] = { value: num(m.value), good: q === 192, ts: num(m.timestamp) };
            }
        }
        for (const c of this.changes) {
            const key = `${c.device}/${c.name}`;
            if (c.historical && out[key] && out[key].ts > c.ts) continue;
            out[key] = { value: c.value, good: c.good, ts: c.ts };
        }
        return out;
    }

    async close() {
        if (this.client) await this.client.endAsync(true);
    }
}

module.exports = { Host, sparkplug };
