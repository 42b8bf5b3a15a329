"use strict";
// Malformed and hostile input over raw sockets: each bad connection is answered with an Error
// message or closed, and the server goes on serving the clients it already has and new ones.
const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startHost } = require("./lib/harness");
const { openSession, closeSession, AttributeIds } = require("./lib/client");
const raw = require("./lib/raw");
const { Writer, chunk, hello, openRequest, message, getEndpointsBody, RawConnection, parseMessage } = raw;

const STEP = { timeout: 30000 };
const MAX_MESSAGE = 1 << 20;

// The server must refuse: an ERR chunk or a closed connection, never a normal answer.
async function expectRejected(conn) {
    const first = await conn.next(5000);
    if (first) assert.equal(first.type, "ERR", `expected ERR or close, got ${first.type}`);
    assert.ok(await conn.waitClosed(5000), "the server closes the connection");
}

function unknownServiceBody(typeId) {
    const w = new Writer().nodeId(typeId);
    w.u8(0).u8(0).i64(0).u32(9).u32(0).str(null).u32(10000).u8(0).u8(0).u8(0);
    return w.buf();
}

// A Write request whose value is a Variant holding an array of one Variant, nested `depth` deep.
function nestedVariantWriteBody(depth) {
    const v = new Writer();
    v.i32(1); // one WriteValue
    v.bytes(Buffer.from([0x01, 0x00, 0xd5, 0x08])); // NodeId i=2261 (four-byte form)
    v.u32(13).str(null).u8(0x01); // Value attribute, no index range, DataValue with a value
    for (let i = 0; i < depth; i++) v.u8(24 | 0x80).i32(1);
    v.u8(6).i32(1); // innermost: Int32 1
    const head = new Writer().nodeId(673);
    head.u8(0).u8(0).i64(0).u32(11).u32(0).str(null).u32(10000).u8(0).u8(0).u8(0);
    return Buffer.concat([head.buf(), v.buf()]);
}

describe("OPC UA server under malformed input", () => {
    let host;
    let bystander;
    before(async () => {
        host = await startHost({ options: { max_message_size: String(MAX_MESSAGE) } });
        bystander = await openSession(host.url);
    });
    after(async () => {
        await closeSession(bystander);
        if (host) await host.stop();
    });

    const url = () => `opc.tcp://127.0.0.1:${host.port}`;
    const before_hello = [
        ["garbage before Hello", () => Buffer.concat([Buffer.from("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), hello(url())])],
        ["a few stray bytes before Hello", () => Buffer.concat([Buffer.from([0, 1, 2, 3]), hello(url())])],
        ["a huge chunk length", () => Buffer.concat([Buffer.from("HELF"), Buffer.from([0xf0, 0xff, 0xff, 0xff]), Buffer.alloc(64)])],
        ["a chunk length below the header size", () => Buffer.from("HELF\x04\x00\x00\x00", "latin1")],
        ["a truncated Hello body", () => chunk("HEL", Buffer.alloc(10))],
        ["a Hello whose URL length runs past the chunk", () => chunk("HEL", new Writer().u32(0).u32(65536).u32(65536).u32(0).u32(0).i32(1000).bytes("opc.tcp://x").buf())],
        ["a Hello with buffers below 8192 bytes", () => hello(url(), { receive: 100, send: 100 })],
        ["an unknown message type", () => chunk("XYZ", Buffer.alloc(8))],
        ["MSG before Hello", () => chunk("MSG", Buffer.alloc(24))],
    ];
    for (const [what, build] of before_hello) {
        it(`refuses ${what}`, STEP, async () => {
            const conn = new RawConnection(host.port);
            await conn.open();
            try {
                conn.send(build());
                await expectRejected(conn);
            } finally {
                conn.close();
            }
        });
    }

    it("answers a valid Hello, OpenSecureChannel and GetEndpoints sent by hand", STEP, async () => {
        // Shows that the raw messages of the other cases are well formed where they should be.
        const st = await raw.rawChannel(host.port);
        try {
            st.conn.send(message(st.channel, st.seq++, st.requestId++, getEndpointsBody(st.url)));
            const m = parseMessage(await st.conn.next());
            assert.equal(m.type, "0:431");
            assert.equal(m.status, 0);
        } finally {
            st.conn.close();
        }
    });

    it("refuses MSG before OpenSecureChannel", STEP, async () => {
        const conn = new RawConnection(host.port);
        await conn.open();
        try {
            conn.send(hello(url()));
            assert.equal((await conn.next()).type, "ACK");
            conn.send(message({ channelId: 1, tokenId: 1 }, 1, 1, getEndpointsBody(url())));
            await expectRejected(conn);
        } finally {
            conn.close();
        }
    });

    it("refuses an OpenSecureChannel carrying another request type", STEP, async () => {
        const conn = new RawConnection(host.port);
        await conn.open();
        try {
            conn.send(hello(url()));
            assert.equal((await conn.next()).type, "ACK");
            const opn = openRequest();
            opn.writeUInt16LE(9999, opn.indexOf(Buffer.from([0x01, 0x00, 0xbe, 0x01])) + 2);
            conn.send(opn);
            await expectRejected(conn);
        } finally {
            conn.close();
        }
    });

    const on_channel = [
        ["a sequence number that jumps", (st) => message(st.channel, st.seq + 50, st.requestId, getEndpointsBody(st.url))],
        ["a repeated sequence number", (st) => message(st.channel, st.seq - 1, st.requestId, getEndpointsBody(st.url))],
        ["a wrong secure channel id", (st) => message({ ...st.channel, channelId: st.channel.channelId + 1 }, st.seq, st.requestId, getEndpointsBody(st.url))],
        ["a wrong token id", (st) => message({ ...st.channel, tokenId: st.channel.tokenId + 1000 }, st.seq, st.requestId, getEndpointsBody(st.url))],
        ["a MSG chunk shorter than its headers", (st) => chunk("MSG", Buffer.alloc(6))],
    ];
    for (const [what, build] of on_channel) {
        it(`refuses ${what} on an open channel`, STEP, async () => {
            const st = await raw.rawChannel(host.port);
            try {
                st.conn.send(build(st));
                await expectRejected(st.conn);
            } finally {
                st.conn.close();
            }
        });
    }

    it("answers an unknown service with a fault, or an Error and a close", STEP, async () => {
        const st = await raw.rawChannel(host.port);
        try {
            st.conn.send(message(st.channel, st.seq++, st.requestId++, unknownServiceBody(9999)));
            const res = await st.conn.next();
            if (res && res.type === "MSG") {
                const fault = parseMessage(res);
                assert.equal(fault.type, "0:397", "ServiceFault");
                assert.ok(fault.status >= 0x80000000, fault.status.toString(16));
                // After a fault the channel goes on.
                st.conn.send(message(st.channel, st.seq++, st.requestId++, getEndpointsBody(st.url)));
                assert.equal(parseMessage(await st.conn.next()).type, "0:431");
            } else {
                if (res) assert.equal(res.type, "ERR");
                assert.ok(await st.conn.waitClosed(5000), "closed after the Error");
            }
        } finally {
            st.conn.close();
        }
    });

    it("survives a deeply nested value", STEP, async () => {
        const st = await raw.rawChannel(host.port);
        try {
            st.conn.send(message(st.channel, st.seq++, st.requestId++, nestedVariantWriteBody(10000)));
            const res = await st.conn.next();
            if (res && res.type === "MSG") {
                const m = parseMessage(res);
                if (m.type === "0:676") {
                    m.reader.i32(); // results array length
                    const result = m.reader.u32();
                    assert.ok(m.status >= 0x80000000 || result >= 0x80000000, "the nested value is refused");
                } else {
                    assert.equal(m.type, "0:397");
                }
            } else if (res) {
                assert.equal(res.type, "ERR");
            }
        } finally {
            st.conn.close();
        }
    });

    it("refuses a message larger than the limit without buffering it all", STEP, async () => {
        const st = await raw.rawChannel(host.port);
        try {
            const body = Buffer.alloc(60000, 0x41);
            let answered = null;
            // Bounded: twice the limit at most, then the server must have answered.
            for (let i = 0; i < (2 * MAX_MESSAGE) / body.length && !st.conn.closed && !answered; i++) {
                st.conn.send(message(st.channel, st.seq++, st.requestId, body, "C"));
                if (st.conn.data.length >= 8) answered = true;
                await new Promise((r) => setImmediate(r));
            }
            const res = await st.conn.next(5000);
            if (res && res.type === "MSG") {
                assert.ok(parseMessage(res).status >= 0x80000000);
            } else if (res) {
                assert.equal(res.type, "ERR");
            }
        } finally {
            st.conn.close();
        }
    });

    it("discards an aborted message and serves the next one", STEP, async () => {
        const st = await raw.rawChannel(host.port);
        try {
            const body = getEndpointsBody(st.url);
            st.conn.send(message(st.channel, st.seq++, st.requestId, body.subarray(0, 10), "C"));
            const abort = new Writer().u32(0x80000000).str("client gave up").buf();
            st.conn.send(message(st.channel, st.seq++, st.requestId++, abort, "A"));
            st.conn.send(message(st.channel, st.seq++, st.requestId++, body));
            const m = parseMessage(await st.conn.next());
            assert.equal(m.type, "0:431");
        } finally {
            st.conn.close();
        }
    });

    it("closes connections that never send Hello, so idle sockets cannot lock clients out", { timeout: 90000 }, async () => {
        const idle = [];
        for (let i = 0; i < 5; i++) {
            const conn = new RawConnection(host.port);
            await conn.open();
            idle.push(conn);
        }
        try {
            for (const conn of idle) assert.ok(await conn.waitClosed(60000), "the server closed the idle connection");
        } finally {
            idle.forEach((c) => c.close());
        }
    });

    it("still serves the client it had and a new one afterwards", STEP, async () => {
        const dv = await bystander.session.read({ nodeId: "i=2259", attributeId: AttributeIds.Value });
        assert.equal(dv.statusCode.name, "Good");
        const fresh = await openSession(host.url);
        try {
            const state = await fresh.session.read({ nodeId: "i=2259", attributeId: AttributeIds.Value });
            assert.equal(state.value.value, 0);
        } finally {
            await closeSession(fresh);
        }
        assert.ok(!host.exited(), "the host process is alive");
    });
});
