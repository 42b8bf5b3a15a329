"use strict";
// A client with a certificate the daemon does not know: refused on a secure channel, listed on
// the web page's certificates, trusted there under the configuration password, then accepted;
// removed there, then refused again. All on one running service, never restarted.
const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");
const { startDaemon, freePort, tempDir, waitFor, httpRequest: request, webCnfIni } = require("./lib/daemon");

let opcua;
try {
    opcua = require("node-opcua-client");
} catch (err) {
    throw new Error(`node-opcua is not installed: run "npm ci" in ${__dirname} (${err.message})`);
}
// Installed with node-opcua-client; makes the client's own certificate.
const pkiCrypto = require("node-opcua-crypto");
const { OPCUAClient, MessageSecurityMode, SecurityPolicy } = opcua;

const STEP = { timeout: 60000 };
const PASSWORD = "Cert-page-pass";
const APP_URI = "urn:velmord-system-test:certs-client";

async function clientCertificate(dir) {
    const privateKey = await pkiCrypto.generatePrivateKey(2048);
    const { cert } = await pkiCrypto.createSelfSignedCertificate({
        privateKey, subject: "/CN=velmord certs test", applicationUri: APP_URI, dns: ["localhost"],
        purpose: pkiCrypto.CertificatePurpose.ForApplication,
        notBefore: new Date(Date.now() - 86400000), notAfter: new Date(Date.now() + 30 * 86400000),
    });
    const { privPem } = await pkiCrypto.privateKeyToPEM(privateKey);
    fs.writeFileSync(path.join(dir, "cert.pem"), cert);
    fs.writeFileSync(path.join(dir, "key.pem"), privPem);
    return new crypto.X509Certificate(cert).fingerprint.replace(/:/g, "");
}

// A secure session opened and closed; rejects when the server refuses the channel.
async function secureSession(url, certDir, clientPki) {
    const client = OPCUAClient.create({
        applicationName: "velmord-certs-test",
        applicationUri: APP_URI,
        endpointMustExist: false,
        securityMode: MessageSecurityMode.SignAndEncrypt,
        securityPolicy: SecurityPolicy.Basic256Sha256,
        certificateFile: path.join(certDir, "cert.pem"),
        privateKeyFile: path.join(certDir, "key.pem"),
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
        keepSessionAlive: false,
        // A refused channel leaves its request timer running; keep it short so the test ends.
        defaultTransactionTimeout: 3000,
        clientCertificateManager: clientPki,
    });
    try {
        await client.connect(url);
        const session = await client.createSession();
        await session.close();
    } finally {
        await client.disconnect().catch(() => {});
    }
}

describe("client certificates trusted from the web page", () => {
    let daemon, webPort, url, certDir, thumbprint, clientPki;
    before(async () => {
        const dir = tempDir("velmord-certs-");
        certDir = tempDir("velmord-certs-client-");
        thumbprint = await clientCertificate(certDir);
        const { OPCUACertificateManager } = require("node-opcua-certificate-manager");
        clientPki = new OPCUACertificateManager({ rootFolder: tempDir("velmord-certs-client-pki-"),
            automaticallyAcceptUnknownCertificate: true });
        const uaPort = await freePort();
        webPort = await freePort();
        const config = JSON.stringify({ devices: [], Conf: { OPC_UA_use: true, OPC_UA_Port: uaPort } }) + "\n";
        daemon = await startDaemon(dir, config, {
            cnfIni: webCnfIni(webPort, PASSWORD),
            env: { VELMORD_WEB_ADDRESS: "127.0.0.1" },
        });
        try {
            await daemon.waitListening(uaPort);
            await daemon.waitListening(webPort);
        } catch (err) {
            await daemon.stop();
            throw new Error(`${err.message}\n${daemon.log()}`);
        }
        url = `opc.tcp://127.0.0.1:${uaPort}`;
    });
    after(async () => {
        if (daemon) await daemon.stop();
        if (clientPki) await clientPki.dispose();
        // node-opcua leaves timers of the refused channels behind for up to a minute; once the
        // results are out there is nothing left to wait for (the exit status stays the runner's).
        setTimeout(() => process.exit(), 2000).unref();
    });

    it("refuses, lists, trusts, accepts, removes and refuses again without a restart", STEP, async () => {
        const pid = daemon.pid;
        await assert.rejects(secureSession(url, certDir, clientPki), "an unknown certificate is refused");
        const rejectedDir = path.join(daemon.dir, "pki", "rejected", "certs");
        await waitFor(() => fs.readdirSync(rejectedDir).length === 1, 5000, "the refused certificate in pki/rejected");

        let page = await request(webPort, "GET", "/certs.php");
        assert.equal(page.status, 200);
        assert.ok(page.body.includes(`<td class="thumbprint">${thumbprint}</td>`), "listed by its thumbprint");
        assert.ok(page.body.includes(`<td>${APP_URI}</td>`), "with its application URI");

        const trust = `action=trust&store=server&thumbprint=${thumbprint}`;
        assert.equal((await request(webPort, "POST", "/certs.php", trust)).status, 401, "no password");
        assert.equal((await request(webPort, "POST", "/certs.php", trust, "wrong")).status, 401, "wrong password");
        await assert.rejects(secureSession(url, certDir, clientPki), "still refused");

        assert.equal((await request(webPort, "POST", "/certs.php", trust, PASSWORD)).status, 200);
        await secureSession(url, certDir, clientPki);

        const remove = `action=remove&store=server&folder=trusted&thumbprint=${thumbprint}`;
        assert.equal((await request(webPort, "POST", "/certs.php", remove, PASSWORD)).status, 200);
        await assert.rejects(secureSession(url, certDir, clientPki), "refused once removed");

        assert.equal(daemon.out.exited, false, "the service kept running");
        assert.equal(daemon.pid, pid);
        await waitFor(() => daemon.out.lines.some((l) => l.includes(`Web: certificate ${thumbprint} trusted by the OPC UA server`)),
            5000, `the log line of the trust action\n${daemon.log()}`);
    });
});
