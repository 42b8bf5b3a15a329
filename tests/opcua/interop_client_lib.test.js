"use strict";
// libopcuacli4.so (driven by ua_cli_host through its C interface) against a node-opcua server:
// values and type codes of Boolean, Int32, Double, Float, UInt16 and String variables under
// numeric and string node ids, the security chosen from the server's endpoints, user-name log-in
// and its refusal, and a write converted to the remote variable's type.
const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { startMirrorServer } = require("./lib/mirror_server");

const STEP = { timeout: 60000 };
const TAGS = ["1:s=Flag", "1:n=1001", "1:s=Counter", "1:Ratio", "1:n=1002", "1:s=Text", "1:s=Setpoint", "1:n=1003",
    "1:s=Missing"];

function host(args, pki) {
    for (const name of ["UA_CLI_HOST", "UA_CLI_LIB"])
        if (!process.env[name]) throw new Error(`environment variable ${name} is not set`);
    return new Promise((resolve, reject) => {
        const p = spawn(process.env.UA_CLI_HOST, ["--lib", process.env.UA_CLI_LIB, ...args],
            { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, OPCUACLI4_PKI_DIR: pki } });
        let out = "", err = "";
        p.stdout.on("data", (d) => { out += d; });
        p.stderr.on("data", (d) => { err += d; });
        const timer = setTimeout(() => p.kill("SIGKILL"), 45000);
        p.on("error", reject);
        p.on("exit", (code) => {
            clearTimeout(timer);
            resolve({ code, lines: out.split("\n").filter(Boolean), stderr: err });
        });
    });
}

// The last value line of each position: {type, status, value}.
function values(lines) {
    const v = {};
    for (const l of lines) {
        const m = /^value (\d+) (-?\d+) ([0-9A-F]{8}) (\S+)$/.exec(l);
        if (m) v[Number(m[1])] = { type: Number(m[2]), status: m[3], value: Number(m[4]) };
    }
    return v;
}

describe("the client library against a node-opcua server", () => {
    let server, pki;
    before(async () => {
        server = await startMirrorServer();
        pki = fs.mkdtempSync(path.join(os.tmpdir(), "velmord-cli-lib-pki-"));
    });
    after(async () => {
        if (server) await server.stop();
        if (pki) fs.rmSync(pki, { recursive: true, force: true });
    });

    it("mirrors every type under numeric and string ids over the most secure endpoint", STEP, async () => {
        const args = ["--url", server.url, "--seconds", "2.5", "--endpoints"];
        for (const t of TAGS) args.push("--tag", t);
        const r = await host(args, pki);
        const info = JSON.stringify(r.lines) + r.stderr;
        assert.equal(r.code, 0, info);
        assert.ok(r.lines.includes("connect 00000000"), info);
        // A polite close ends the queued publish requests without a complaint.
        assert.ok(!r.stderr.includes("Publish answered"), info);
        assert.ok(/^endpoints (\d+)$/.exec(r.lines[0]) && Number(r.lines[0].split(" ")[1]) >= 7, info);
        const v = values(r.lines);
        assert.deepEqual(v[0], { type: 0, status: "00000000", value: 1 }, info);   // Boolean
        assert.deepEqual(v[1], { type: 5, status: "00000000", value: 42 }, info);  // Int32
        assert.equal(v[2].type, 10, info);                                         // Double, rising
        assert.ok(v[2].value > 0, info);
        assert.deepEqual(v[3], { type: 9, status: "00000000", value: 0.5 }, info); // Float ("Ratio" whole)
        assert.deepEqual(v[4], { type: 4, status: "00000000", value: 7 }, info);   // UInt16
        assert.equal(v[5].type, 11, info);                                         // String
        assert.equal(v[8].status, "80340000", info);                               // BadNodeIdUnknown
        const s = server.sessions.at(-1);
        assert.deepEqual([s.policy, s.mode, s.user], ["Aes256_Sha256_RsaPss", "SignAndEncrypt", ""]);
        // Counter changes arrive one after another (10 a second on the server, 250 ms sampling).
        assert.ok(r.lines.filter((l) => l.startsWith("value 2 ")).length >= 4, info);
    });

    it("logs in with the user name, and a wrong password is refused", STEP, async () => {
        // The password goes only to a trusted server: refused until the operator moves its
        // certificate (filed by the first connection) from rejected/ to trusted/.
        const sessions = server.sessions.length;
        const untrusted = await host(["--url", server.url, "--user", server.user, "--password", server.password,
            "--seconds", "0.5", "--tag", "1:n=1001"], pki);
        assert.ok(untrusted.lines.includes("connect 801A0000"), JSON.stringify(untrusted.lines));  // BadCertificateUntrusted
        assert.equal(server.sessions.length, sessions);
        const rejected = path.join(pki, "rejected", "certs"), trusted = path.join(pki, "trusted", "certs");
        fs.mkdirSync(trusted, { recursive: true });
        for (const f of fs.readdirSync(rejected)) fs.renameSync(path.join(rejected, f), path.join(trusted, f));
        const ok = await host(["--url", server.url, "--user", server.user, "--password", server.password,
            "--seconds", "0.5", "--tag", "1:n=1001"], pki);
        assert.equal(ok.code, 0, JSON.stringify(ok.lines) + ok.stderr);
        assert.equal(server.sessions.at(-1).user, server.user);
        const wrong = await host(["--url", server.url, "--user", server.user, "--password", "wrong",
            "--seconds", "0.5", "--tag", "1:n=1001"], pki);
        assert.equal(wrong.code, 1);
        assert.ok(wrong.lines.includes("connect 801F0000"), JSON.stringify(wrong.lines));  // BadUserAccessDenied
    });

    it("with security off logs in over None, the password encrypted for the server certificate", STEP, async () => {
        const r = await host(["--url", server.url, "--security", "0", "--user", server.user, "--password",
            server.password, "--seconds", "0.5", "--tag", "1:n=1001"], pki);
        const info = JSON.stringify(r.lines) + r.stderr;
        assert.equal(r.code, 0, info);
        assert.ok(!r.stderr.includes("without encryption"), info);
        const s = server.sessions.at(-1);
        assert.deepEqual([s.policy, s.mode, s.user], ["None", "None", server.user]);
    });

    it("writes converted to the variable's type", STEP, async () => {
        const r = await host(["--url", server.url, "--seconds", "0.5", "--tag", "1:s=Setpoint", "--tag", "1:n=1003",
            "--write", "0=12.25", "--write", "1=7.6"], pki);
        assert.equal(r.code, 0, JSON.stringify(r.lines) + r.stderr);
        assert.ok(r.lines.includes("write 0 00000000"), JSON.stringify(r.lines));
        assert.ok(r.lines.includes("write 1 00000000"), JSON.stringify(r.lines));
        assert.equal(server.value("Setpoint"), 12.25);
        assert.equal(server.value("Limit"), 8);  // Int32: rounded
    });
});

describe("the client library against a node-opcua server with only the None endpoint", () => {
    let server, pki;
    before(async () => {
        server = await startMirrorServer({ noneOnly: true });
        pki = fs.mkdtempSync(path.join(os.tmpdir(), "velmord-cli-lib-pki-"));
    });
    after(async () => {
        if (server) await server.stop();
        if (pki) fs.rmSync(pki, { recursive: true, force: true });
    });

    it("picks the None endpoint when the server offers nothing else", STEP, async () => {
        const r = await host(["--url", server.url, "--seconds", "1", "--tag", "1:n=1001"], pki);
        const info = JSON.stringify(r.lines) + r.stderr;
        assert.equal(r.code, 0, info);
        const s = server.sessions.at(-1);
        assert.deepEqual([s.policy, s.mode], ["None", "None"]);
        assert.deepEqual(values(r.lines)[0], { type: 5, status: "00000000", value: 42 }, info);
    });
});
