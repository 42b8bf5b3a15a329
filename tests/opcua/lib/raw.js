"use strict";
// Hand-built OPC UA binary messages over a plain socket, for tests that must send what a
// well-behaved client never would (malformed chunks, anonymous tokens the client refuses to send).
const net = require("node:net");

class Writer {
    constructor() { this.parts = []; }
    u8(v) { const b = Buffer.alloc(1); b.writeUInt8(v); this.parts.push(b); return this; }
    u16(v) { const b = Buffer.alloc(2); b.writeUInt16LE(v); this.parts.push(b); return this; }
    u32(v) { const b = Buffer.alloc(4); b.writeUInt32LE(v >>> 0); this.parts.push(b); return this; }
    i32(v) { const b = Buffer.alloc(4); b.writeInt32LE(v); this.parts.push(b); return this; }
    i64(v) { const b = Buffer.alloc(8); b.writeBigInt64LE(BigInt(v)); this.parts.push(b); return this; }
    f64(v) { const b = Buffer.alloc(8); b.writeDoubleLE(v); this.parts.push(b); return this; }
    bytes(buf) { this.parts.push(Buffer.from(buf)); return this; }
    str(s) { // String or ByteString; null gives length -1
        if (s === null || s === undefined) return this.i32(-1);
        const b = Buffer.isBuffer(s) ? s : Buffer.from(s, "utf8");
        return this.i32(b.length).bytes(b);
    }
    nodeId(id) { // numeric namespace 0, four-byte form when it fits
        if (id < 256) return this.u8(0).u8(id);
        return this.u8(1).u8(0).bytes(Buffer.from([id & 0xff, (id >> 8) & 0xff]));
    }
    buf() { return Buffer.concat(this.parts); }
}

class Reader {
    constructor(buf, pos = 0) { this.b = buf; this.p = pos; }
    need(n) { if (this.p + n > this.b.length) throw new Error("short message"); }
    u8() { this.need(1); return this.b.readUInt8(this.p++); }
    u16() { this.need(2); const v = this.b.readUInt16LE(this.p); this.p += 2; return v; }
    u32() { this.need(4); const v = this.b.readUInt32LE(this.p); this.p += 4; return v; }
    i32() { this.need(4); const v = this.b.readInt32LE(this.p); this.p += 4; return v; }
    i64() { this.need(8); const v = this.b.readBigInt64LE(this.p); this.p += 8; return v; }
    skip(n) { this.need(n); this.p += n; }
    str() { const n = this.i32(); if (n < 0) return null; this.need(n); const s = this.b.subarray(this.p, this.p + n); this.p += n; return s; }
    nodeId() { // returns a string key such as "0:461" or "1:s=abc"
        const enc = this.u8();
        switch (enc & 0x3f) {
        case 0: return `0:${this.u8()}`;
        case 1: { const ns = this.u8(); return `${ns}:${this.u16()}`; }
        case 2: { const ns = this.u16(); return `${ns}:${this.u32()}`; }
        case 3: { const ns = this.u16(); return `${ns}:s=${this.str()?.toString()}`; }
        case 4: { const ns = this.u16(); this.need(16); const g = this.b.subarray(this.p, this.p + 16).toString("hex"); this.p += 16; return `${ns}:g=${g}`; }
        case 5: { const ns = this.u16(); return `${ns}:b=${this.str()?.toString("hex")}`; }
        default: throw new Error(`bad NodeId encoding ${enc}`);
        }
    }
    // Encodes back the NodeId just read (raw bytes), to echo tokens the server handed out.
    rawNodeId() { const start = this.p; this.nodeId(); return this.b.subarray(start, this.p); }
}

function chunk(type, body, final = "F") {
    const header = Buffer.alloc(8);
    header.write(type + final, 0, "ascii");
    header.writeUInt32LE(8 + body.length, 4);
    return Buffer.concat([header, body]);
}

function hello(url, sizes = {}) {
    const w = new Writer().u32(0)
        .u32(sizes.receive ?? 65536).u32(sizes.send ?? 65536)
        .u32(sizes.maxMessage ?? 0).u32(sizes.maxChunks ?? 0).str(url);
    return chunk("HEL", w.buf());
}

function requestHeader(w, handle, authToken = null) {
    if (authToken) w.bytes(authToken); else w.u8(0).u8(0);
    return w.i64(0).u32(handle).u32(0).str(null).u32(10000).u8(0).u8(0).u8(0);
}

function openRequest({ seq = 1, requestId = 1, channelId = 0 } = {}) {
    const w = new Writer().u32(channelId)
        .str("http://opcfoundation.org/UA/SecurityPolicy#None").str(null).str(null)
        .u32(seq).u32(requestId).nodeId(446);
    requestHeader(w, requestId);
    w.u32(0).u32(0).u32(1).str(null).u32(600000); // version, Issue, mode None, nonce, lifetime
    return chunk("OPN", w.buf());
}

// A MSG chunk with an arbitrary service body (type id + fields).
function message(channel, seq, requestId, body, final = "F") {
    const w = new Writer().u32(channel.channelId).u32(channel.tokenId).u32(seq).u32(requestId).bytes(body);
    return chunk("MSG", w.buf(), final);
}

function getEndpointsBody(url, handle = 7) {
    const w = new Writer().nodeId(428);
    requestHeader(w, handle);
    return w.str(url).i32(-1).i32(-1).buf();
}

function createSessionBody(url, handle) {
    const w = new Writer().nodeId(461);
    requestHeader(w, handle);
    w.str("urn:velmord:rawtest").str(null).u8(0).i32(1).str(null).str(null).i32(-1); // client description
    return w.str(null).str(url).str("raw").str(require("node:crypto").randomBytes(32)).str(null).f64(60000).u32(0).buf();
}

function activateSessionAnonymousBody(authToken, handle, policyId) {
    const w = new Writer().nodeId(467);
    requestHeader(w, handle, authToken);
    w.str(null).str(null).i32(-1).i32(-1); // client signature, software certificates, locale ids
    const token = new Writer().str(policyId).buf();
    w.nodeId(321).u8(1).i32(token.length).bytes(token);
    return w.str(null).str(null).buf();
}

// ActivateSession with a UserNameIdentityToken; algorithm null sends the password in clear.
function activateSessionUserNameBody(authToken, handle, policyId, user, secret, algorithm = null) {
    const w = new Writer().nodeId(467);
    requestHeader(w, handle, authToken);
    w.str(null).str(null).i32(-1).i32(-1);
    const token = new Writer().str(policyId).str(user).str(Buffer.from(secret)).str(algorithm).buf();
    w.nodeId(324).u8(1).i32(token.length).bytes(token);
    return w.str(null).str(null).buf();
}

// The UserName token policy id a None endpoint offers (from GetEndpoints).
async function userNamePolicyId(st) {
    st.conn.send(message(st.channel, st.seq++, st.requestId++, getEndpointsBody(st.url)));
    const m = parseMessage(await st.conn.next());
    const r = m.reader;
    const n = r.i32();
    for (let i = 0; i < n; i++) {
        r.str(); // endpoint url
        r.str(); r.str(); // application uri, product uri
        const mask = r.u8(); if (mask & 1) r.str(); if (mask & 2) r.str(); // application name
        r.u32(); r.str(); r.str(); // type, gateway, discovery profile
        const urls = r.i32(); for (let k = 0; k < urls; k++) r.str();
        r.str(); // certificate
        const mode = r.u32();
        r.str(); // security policy
        const tokens = r.i32();
        let found = null;
        for (let k = 0; k < tokens; k++) {
            const policyId = r.str();
            const type = r.u32();
            r.str(); r.str(); r.str(); // issued token type, issuer endpoint, security policy
            if (type === 1 && mode === 1 && found === null) found = policyId ? policyId.toString() : "";
        }
        r.str(); r.u8(); // transport profile, security level
        if (found !== null) return found;
    }
    throw new Error("no UserName token policy on a None endpoint");
}

function createSubscriptionBody(authToken, handle, intervalMs, lifetime, keepAlive) {
    const w = new Writer().nodeId(787);
    requestHeader(w, handle, authToken);
    return w.f64(intervalMs).u32(lifetime).u32(keepAlive).u32(0).u8(1).u8(0).buf();
}

// Read of the Value attribute of numeric namespace-0 nodes (ids may repeat).
function readBody(authToken, handle, ids) {
    const w = new Writer().nodeId(631);
    requestHeader(w, handle, authToken);
    w.f64(0).u32(0).i32(ids.length);
    for (const id of ids) w.nodeId(id).u32(13).str(null).u16(0).str(null);
    return w.buf();
}

function publishBody(authToken, handle) {
    const w = new Writer().nodeId(826);
    requestHeader(w, handle, authToken);
    return w.i32(0).buf(); // no acknowledgements
}

// The legacy encrypted password: RSA-OAEP (SHA-1) over length + password + nonce, one block
// per key size - 42 bytes.
function encryptPassword(certificateDer, password, nonce) {
    const crypto = require("node:crypto");
    const key = new crypto.X509Certificate(certificateDer).publicKey;
    const secret = Buffer.concat([Buffer.from(password), nonce]);
    const plain = Buffer.concat([Buffer.alloc(4), secret]);
    plain.writeUInt32LE(secret.length, 0);
    const block = key.asymmetricKeyDetails.modulusLength / 8 - 42;
    const parts = [];
    for (let off = 0; off < plain.length; off += block) {
        parts.push(crypto.publicEncrypt({ key, padding: crypto.constants.RSA_PKCS1_OAEP_PADDING, oaepHash: "sha1" },
            plain.subarray(off, off + block)));
    }
    return Buffer.concat(parts);
}

const RSA_OAEP = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";

// A socket that collects whole chunks as they arrive.
class RawConnection {
    // localAddress: a loopback address of 127.0.0.0/8 to connect from (default: the system's).
    constructor(port, localAddress) {
        this.port = port;
        this.localAddress = localAddress;
        this.data = Buffer.alloc(0);
        this.closed = false;
        this.waiters = [];
    }
    open() {
        return new Promise((resolve, reject) => {
            const where = { host: "127.0.0.1", port: this.port };
            if (this.localAddress) where.localAddress = this.localAddress;
            this.sock = net.connect(where, resolve);
            this.sock.on("error", (e) => { if (!this.sock.connecting) this.closed = true; else reject(e); this.wake(); });
            this.sock.on("data", (d) => { this.data = Buffer.concat([this.data, d]); this.wake(); });
            this.sock.on("close", () => { this.closed = true; this.wake(); });
        });
    }
    wake() { for (const w of this.waiters.splice(0)) w(); }
    send(buf) { if (!this.closed) this.sock.write(buf); }
    // Next complete chunk {type, final, body}, or null when the server closed first.
    async next(ms = 5000) {
        const deadline = Date.now() + ms;
        for (;;) {
            if (this.data.length >= 8) {
                const size = this.data.readUInt32LE(4);
                if (size >= 8 && this.data.length >= size) {
                    const c = { type: this.data.toString("ascii", 0, 3), final: this.data.toString("ascii", 3, 4), body: this.data.subarray(8, size) };
                    this.data = this.data.subarray(size);
                    return c;
                }
            }
            if (this.closed) return null;
            const left = deadline - Date.now();
            if (left <= 0) throw new Error("no answer from the server in time");
            await new Promise((r) => { const t = setTimeout(r, left); this.waiters.push(() => { clearTimeout(t); r(); }); });
        }
    }
    // Resolves true once the server has closed the connection (within ms), reading past chunks.
    async waitClosed(ms = 5000) {
        const deadline = Date.now() + ms;
        while (!this.closed && Date.now() < deadline) {
            await new Promise((r) => { const t = setTimeout(r, Math.max(1, deadline - Date.now())); this.waiters.push(() => { clearTimeout(t); r(); }); });
        }
        return this.closed;
    }
    close() { this.sock?.destroy(); }
}

// Parses an OPN response: channel id and token id.
function parseOpenResponse(c) {
    const r = new Reader(c.body);
    const channelId = r.u32();
    r.str(); r.str(); r.str(); // policy, certificate, thumbprint
    r.u32(); r.u32(); // sequence number, request id
    const type = r.nodeId();
    if (type !== "0:449") throw new Error(`expected OpenSecureChannelResponse, got ${type}`);
    const status = skipResponseHeader(r);
    r.u32(); // protocol version
    const tokenChannel = r.u32();
    const tokenId = r.u32();
    return { channelId, tokenId, tokenChannel, status };
}

// Skips a ResponseHeader whose diagnostics are empty; returns the ServiceResult.
function skipResponseHeader(r) {
    r.i64();
    r.handle = r.u32();
    const status = r.u32();
    const diagMask = r.u8();
    if (diagMask !== 0) throw new Error("diagnostics in response header not expected");
    const n = r.i32();
    for (let i = 0; i < n; i++) r.str();
    r.nodeId(); r.u8(); // additional header: null ExtensionObject
    return status;
}

// Parses a MSG response: {type, status, reader positioned after the response header}.
function parseMessage(c) {
    if (!c) throw new Error("the server closed the connection instead of answering");
    if (c.type !== "MSG") {
        const detail = c.type === "ERR" ? ` 0x${c.body.readUInt32LE(0).toString(16)} ${c.body.subarray(8).toString()}` : "";
        throw new Error(`expected MSG, got ${c.type}${detail}`);
    }
    const r = new Reader(c.body);
    r.u32(); r.u32(); // channel, token
    const seq = r.u32();
    const requestId = r.u32();
    const type = r.nodeId();
    const status = skipResponseHeader(r);
    return { seq, requestId, type, status, handle: r.handle, reader: r };
}

// Hello, OpenSecureChannel and (optionally) CreateSession over a fresh raw connection.
async function rawChannel(port, { createSession = false, localAddress } = {}) {
    const url = `opc.tcp://127.0.0.1:${port}`;
    const conn = new RawConnection(port, localAddress);
    await conn.open();
    conn.send(hello(url));
    const ack = await conn.next();
    if (!ack || ack.type !== "ACK") throw new Error(`expected ACK, got ${ack?.type}`);
    conn.send(openRequest());
    const opn = await conn.next();
    if (!opn || opn.type !== "OPN") throw new Error(`expected OPN, got ${opn?.type}`);
    const channel = parseOpenResponse(opn);
    const state = { conn, channel, url, seq: 2, requestId: 2 };
    if (createSession) {
        conn.send(message(channel, state.seq++, state.requestId++, createSessionBody(url, 2)));
        const res = await conn.next();
        if (!res || res.type !== "MSG") throw new Error(`expected MSG, got ${res?.type}`);
        const m = parseMessage(res);
        if (m.type !== "0:464" || m.status !== 0) throw new Error(`CreateSession failed: ${m.type} ${m.status.toString(16)}`);
        m.reader.nodeId(); // session id
        state.authToken = Buffer.from(m.reader.rawNodeId());
        m.reader.skip(8); // revised session timeout
        state.serverNonce = Buffer.from(m.reader.str() ?? []);
        state.serverCertificate = Buffer.from(m.reader.str() ?? []);
    }
    return state;
}

module.exports = {
    rawChannel, activateSessionUserNameBody, createSubscriptionBody, publishBody, readBody, userNamePolicyId, encryptPassword, RSA_OAEP,
    Writer, Reader, chunk, hello, openRequest, message, getEndpointsBody, createSessionBody,
    activateSessionAnonymousBody, RawConnection, parseOpenResponse, parseMessage,
};
