"use strict";
// The OPC UA client driver of a running daemon refuses a node-opcua server's certificate (it has
// a password to send), which the web page's certificates list as refused; trusted there under the
// configuration password, the driver's next attempt logs in, without a restart.
const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");
const { startMirrorServer } = require("./lib/mirror_server");
const { startDaemon, freePort, tempDir, waitFor, httpRequest, webCnfIni } = require("../system/lib/daemon");

const STEP = { timeout: 60000 };
const PASSWORD = "Client-cert-pass";

function daemonConfig(remote, uaPort) {
    const param = (name, value) => ({ Name: name, Value: value });
    const devices = [{
        Driver_Name: "OPC UA",
        Params: [param("Name_dev", "Plant"), param("Connection_String", remote.url), param("Login", remote.user),
                 param("Password", remote.password), param("Use_Password", "True")],
        tags: [{ NameSpace: 1, Ident: "s=Flag", Name: "Flag", Type: 0 }],
    }];
    return JSON.stringify({ devices, Conf: { OPC_UA_use: true, OPC_UA_Port: uaPort } }) + "\n";
}

describe("a server certificate trusted from the web page", () => {
    let remote, daemon, webPort;
    before(async () => {
        remote = await startMirrorServer();
        const uaPort = await freePort();
        webPort = await freePort();
        daemon = await startDaemon(tempDir("velmord-client-certs-"), daemonConfig(remote, uaPort), {
            cnfIni: webCnfIni(webPort, PASSWORD),
            env: { VELMORD_WEB_ADDRESS: "127.0.0.1" },
        });
        try {
            await daemon.waitListening(webPort);
        } catch (err) {
            throw new Error(`${err.message}\n${daemon.log()}`);
        }
    });
    after(async () => {
        if (daemon) await daemon.stop();
        if (remote) await remote.stop();
        // node-opcua leaves timers behind for a while after its server stops; once the results
        // are out there is nothing left to wait for (the exit status stays the runner's).
        setTimeout(() => process.exit(), 2000).unref();
    });

    it("is refused, listed, trusted on the page and then used", STEP, async () => {
        const pid = daemon.pid;
        const rejected = path.join(daemon.dir, "pki_client", "rejected", "certs");
        await waitFor(() => fs.existsSync(rejected) && fs.readdirSync(rejected).length === 1, 15000,
            `the server's certificate in pki_client/rejected\n${daemon.log()}`);
        const der = fs.readFileSync(path.join(rejected, fs.readdirSync(rejected)[0]));
        const thumbprint = new crypto.X509Certificate(der).fingerprint.replace(/:/g, "");
        assert.equal(remote.sessions.filter((s) => s.user).length, 0, "no log-in to an untrusted server");

        const page = await httpRequest(webPort, "GET", "/certs.php");
        assert.equal(page.status, 200);
        assert.ok(page.body.includes(`<td class="thumbprint">${thumbprint}</td>`), "listed by its thumbprint");

        const form = `action=trust&store=client&thumbprint=${thumbprint}`;
        assert.equal((await httpRequest(webPort, "POST", "/certs.php", form, "wrong")).status, 401);
        assert.equal((await httpRequest(webPort, "POST", "/certs.php", form, PASSWORD)).status, 200);
        assert.equal(fs.readdirSync(rejected).length, 0);
        await waitFor(() => remote.sessions.some((s) => s.user === remote.user), 15000,
            `a log-in once the server is trusted\n${daemon.log()}`);
        assert.equal(daemon.out.exited, false, "the service kept running");
        assert.equal(daemon.pid, pid);
    });
});
