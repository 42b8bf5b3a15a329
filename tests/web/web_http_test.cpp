// The web server over HTTP on a loopback port: routes and content types, the password on
// configuration transfer, uploads, refused paths, and clients that try to hold the server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/service_state.h"
#include "config/settings.h"
#include "config/tags.h"
#include "http_client.h"
#include "loopback_web_server.h"
#include "web/upload.h"
#include "web/web_server.h"
#include "web/web_text.h"

using namespace velmord;
using namespace webtest;
namespace fs = std::filesystem;

namespace {

// Every upload and download case authenticates with this password; the user name in front of it is
// never checked, as the download cases show.
const std::string kPwd = "s3cret";
const std::string kConfig = R"({"devices":[{"Driver_Name":"ping","Params":[]}],"Conf":{}})";
const std::string kIni = "[UseWebServer]\nUseWebServer=1\n";
// Built with an explicit length of 13 because the bytes include a NUL, where the single-argument
// constructor would stop; the CR LF pairs inside let the byte-for-byte check catch any line-ending
// rewrite of pictures.
const std::string kPicture("\x89PNG\r\n\x1a\n\0\x01\x02\r\n", 13);

// Expected type of generated pages and of .html files alike.
const std::string kHtml = "text/html; charset=windows-1251";

// One server per test process, over a program directory of its own.
class WebHttp : public ::testing::Test {
  protected:
    // Static so that one server and one program directory serve the whole suite; both are set once
    // in SetUpTestSuite.
    static inline fs::path dir;
    static inline unsigned port = 0;

    static void SetUpTestSuite() {
        // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array,
        // not a string literal.
        char tmpl[] = "/tmp/velmord-web-XXXXXX";
        dir = mkdtemp(tmpl);
        // The install path names a file inside dir, which makes dir the program directory; served
        // files live in dir/web.
        set_install_path((dir / "velmord").string());
        const fs::path web = dir / "web";
        write_file(dir / "config_server.cfg", kConfig);
        write_file(dir / "cnf.ini", kIni);
        // These two files lie outside web/: test.cfg is asked for only through the password route,
        // and the text of secret.css must never show up in any reply.
        write_file(dir / "test.cfg", "do not send");
        write_file(dir / "secret.css", "outside the web folder");
        write_file(dir / "velmord", "program");
        write_file(web / "css/style.css", "body { color: black; }\r\nh1 { }");
        write_file(web / "help.html", "<p>help</p>\n");
        write_file(web / "index-7.html", "<p>about</p>");
        write_file(web / "data.json", "{}");
        write_file(web / "app.js", "var a;");
        write_file(web / "alarm.php", "<?php ?>");
        write_file(web / "logo.jpg", kPicture);
        write_file(web / "logo.jpeg", kPicture);
        write_file(web / "pic.png", kPicture);
        write_file(web / "anim.gif", kPicture);
        // A link inside web/ that points outside it; PathsOutsideTheWebFolderAreNotServed expects
        // /link.css to answer 404.
        fs::create_symlink(dir / "secret.css", web / "link.css");

        reset_data_model();
        auto& m = data_model();
        // One device with two tags; the second tag's name is markup, so the page tests can check
        // that names are escaped.
        m.All_groups_OPC_UA.push_back(TAll_groups_OPC_UA{"Meter_1", "", 80000, 2});
        m.count_devices = 1;
        register_tag(0, 0, web::cp1251("Напряжение"), "", kUaDouble);
        register_tag(0, 1, "<script>alert(1)</script>", "", kUaDouble);
        // The server starts last, once the files and the tag table it serves exist.
        start(kPwd);
    }

    // Sets the password and the parsed configuration before binding; a failed ASSERT here returns
    // from start only, leaving port at 0 for the tests that follow.
    static void start(const std::string& pwd) {
        settings().Web_pwd = pwd;
        settings().Config_root.Parse(kConfig.c_str());
        std::string error;
        port = start_loopback_web_server(error);
        ASSERT_NE(port, 0u) << error;
    }

    static void TearDownTestSuite() {
        stop_web_server();
        fs::remove_all(dir);
        reset_data_model();
    }

    // Upload tests overwrite both files and a cnf.ini upload raises Reconfigure_request, so each
    // test starts again from the known contents and a cleared flag.
    void SetUp() override {
        write_file(dir / "config_server.cfg", kConfig);
        write_file(dir / "cnf.ini", kIni);
        service_state().Reconfigure_request = false;
    }

    // Names containing ".upload." are temporary files from uploads; the upload tests expect none
    // left after either success or refusal.
    static std::vector<std::string> leftovers() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().filename().string().find(".upload.") != std::string::npos) {
                out.push_back(e.path().filename().string());
            }
        }
        return out;
    }
};

// no_cache marks generated pages, plus index-7.html, which must carry exactly one Cache-control
// header; plain files must carry none.
TEST_F(WebHttp, RoutesAndContentTypes) {
    struct Case {
        const char* target;
        int status;
        std::string type;  // "" : not checked (404)
        bool no_cache;
    } cases[] = {
        {"/", 200, kHtml, true},
        {"/titek.php", 200, kHtml, true},
        {"/titek.php?p_ti=all", 200, kHtml, true},
        {"/tstek.php", 200, kHtml, true},
        {"/config.php", 200, kHtml, true},
        {"/reg.php", 200, kHtml, true},
        {"/arch.php", 200, kHtml, true},
        {"/index-7.html", 200, kHtml, true},
        {"/help.html", 200, kHtml, false},
        {"/css/style.css", 200, "text/css", false},
        {"/data.json", 200, "application/x-javascript", false},
        {"/app.js", 200, "application/x-javascript", false},
        {"/logo.jpg", 200, "image/jpeg", false},
        {"/pic.png", 200, "image/png", false},
        {"/anim.gif", 200, "image/gif", false},
        {"/logo.jpeg", 404, "", false},  // exists, but no known type in its name
        {"/alarm.php", 404, "", false},  // exists, not a page
        {"/missing.css", 404, "", false},
        {"/css", 404, "", false},
        {"/css/", 404, "", false},
        {"/Titek.php", 404, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        HttpReply r = http_get(port, c.target);
        EXPECT_EQ(r.status, c.status);
        if (c.status != 200) continue;
        // The header map is looked up in lower case, while raw_header is searched for the exact
        // spelling "Cache-control: no-cache".
        EXPECT_EQ(r.header["content-type"], c.type);
        EXPECT_EQ(r.header.count("cache-control"), c.no_cache ? 1u : 0u);
        if (c.no_cache) {
            EXPECT_NE(r.raw_header.find("\r\nCache-control: no-cache\r\n"), std::string::npos);
        }
    }
}

// "/" and "/titek.php" must return the same page, with the Windows-1251 name intact and the markup
// name escaped rather than sent as a live script.
TEST_F(WebHttp, BodiesOfPagesAndFiles) {
    HttpReply root = http_get(port, "/");
    HttpReply titek = http_get(port, "/titek.php");
    EXPECT_EQ(root.body, titek.body);
    EXPECT_NE(root.body.find(web::cp1251("<td>Напряжение</td>")), std::string::npos);
    EXPECT_NE(root.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_EQ(root.body.find("<script>alert"), std::string::npos);
    // Text files go out line by line, each line ended by a line feed.
    EXPECT_EQ(http_get(port, "/css/style.css").body, "body { color: black; }\nh1 { }\n");
    // The file was written without a final newline; it still comes back ending in one.
    EXPECT_EQ(http_get(port, "/index-7.html").body, "<p>about</p>\n");
    // Pictures are sent byte for byte.
    EXPECT_EQ(http_get(port, "/logo.jpg").body, kPicture);
}

// Only the password decides: any user name, even an empty one, passes with kPwd, while a wrong or
// extended password gets 401. test.cfg answers 200 with an empty body, so its contents are not
// sent.
TEST_F(WebHttp, ConfigurationDownloadNeedsThePassword) {
    const std::string realm = "Basic realm=\"Orvanta. Enter your password \"";
    struct Case {
        const char* target;
        std::string auth;
        int status;
        std::string body;
    } cases[] = {
        {"/config_server.cfg", "", 401, ""},
        {"/config_server.cfg", "admin:wrong", 401, ""},
        {"/config_server.cfg", "admin:" + kPwd + "x", 401, ""},
        {"/config_server.cfg", "anyone:" + kPwd, 200, kConfig},
        {"/config_server.cfg", ":" + kPwd, 200, kConfig},
        {"/cnf.ini", "admin:" + kPwd, 200, kIni},
        {"/test.cfg", "admin:" + kPwd, 200, ""},
        {"/test.cfg", "", 401, ""},
        {"/web/cnf.ini", "admin:" + kPwd, 404, ""},  // no such file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.auth);
        HttpReply r = http_get(port, c.target, c.auth);
        EXPECT_EQ(r.status, c.status);
        // Every refusal must carry the realm exactly; every accepted download goes out as
        // application/octet-stream.
        if (c.status == 401) {
            EXPECT_EQ(r.header["www-authenticate"], realm);
        } else if (c.status == 200) {
            EXPECT_EQ(r.header["content-type"], "application/octet-stream");
            EXPECT_EQ(r.body, c.body);
        }
    }
}

// With an empty password every transfer is refused, even one offering an empty password. The
// server is restarted with kPwd at the end because later tests share it.
TEST_F(WebHttp, NothingIsTransferredWhileNoPasswordIsSet) {
    stop_web_server();
    start("");
    EXPECT_EQ(http_get(port, "/config_server.cfg").status, 401);
    EXPECT_EQ(http_get(port, "/config_server.cfg", "admin:").status, 401);
    EXPECT_EQ(http_post(port, "/cnf.ini", "x", "admin:").status, 401);
    // The refused upload left cnf.ini untouched.
    EXPECT_EQ(read_file(dir / "cnf.ini"), kIni);
    stop_web_server();
    start(kPwd);
}

TEST_F(WebHttp, UploadReplacesConfigurationAtomically) {
    const std::string cfg = R"({"devices":[],"Conf":{"OPC_UA_use":true,"OPC_UA_Port":4840}})"
                            "\n";
    HttpReply r = http_post(port, "/config_server.cfg", cfg, "admin:" + kPwd);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(read_file(dir / "config_server.cfg"), cfg);
    // Replacing config_server.cfg does not ask for a restart; only cnf.ini does.
    EXPECT_FALSE(service_state().Reconfigure_request);  // takes effect at the next start
    EXPECT_TRUE(leftovers().empty());

    // A body larger than a configuration can be is refused whole, however it is sent.
    const std::string big(web::kMaxUploadBytes + 1, 'x');
    EXPECT_EQ(http_post(port, "/config_server.cfg", big, "admin:" + kPwd).status, 413);
    // Chunked with no Content-Length: 17 chunks of hex 10000 (65536) bytes come to 1,114,112
    // bytes, so the limit has to be applied while the chunks are read.
    std::string chunked =
        "POST /cnf.ini HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Authorization: Basic " +
        base64("a:" + kPwd) + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 17; ++i) chunked += "10000\r\n" + std::string(65536, 'y') + "\r\n";
    chunked += "0\r\n\r\n";
    EXPECT_EQ(http_raw(port, chunked).status, 413);
    // After both refusals neither file has changed, no restart is asked for and no temporary file
    // remains.
    EXPECT_EQ(read_file(dir / "config_server.cfg"), cfg);
    EXPECT_EQ(read_file(dir / "cnf.ini"), kIni);
    EXPECT_FALSE(service_state().Reconfigure_request);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(WebHttp, UnusableConfigurationIsRefused) {
    struct Case {
        std::string body;
        std::string says;
    } cases[] = {
        {"{\"devices\":\n[]}", "line 1 is not valid JSON"},
        {"{\"devices\":[],", "line 1 is not valid JSON"},
        {"", "line 1 is not valid JSON"},
        {"[1,2]", "not a JSON object"},
        {R"({"Conf":{}})", "no \"devices\" array"},
        {R"({"devices":{}})", "\"devices\" is not an array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        HttpReply r = http_post(port, "/config_server.cfg", c.body, "admin:" + kPwd);
        EXPECT_EQ(r.status, 400);
        EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
        // A refused body never replaces the stored configuration.
        EXPECT_EQ(read_file(dir / "config_server.cfg"), kConfig);
    }
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(WebHttp, UploadOfCnfIniAsksForRestart) {
    service_state().Reconfigure_request = false;
    EXPECT_EQ(http_post(port, "/cnf.ini", "x", "admin:bad").status, 401);
    // A refused upload must not raise the restart flag.
    EXPECT_FALSE(service_state().Reconfigure_request);
    const std::string ini = "[pwd]\npwd=new\n";
    HttpReply r = http_post(port, "/cnf.ini", ini, "admin:" + kPwd);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(read_file(dir / "cnf.ini"), ini);
    EXPECT_TRUE(service_state().Reconfigure_request);
    service_state().Reconfigure_request = false;
}

// Under umask 022 a plainly created file would be 0644; the new cnf.ini must come out 0600, while
// config_server.cfg, set to 0640 first, keeps 0640 after being replaced.
TEST_F(WebHttp, UploadedFilesAreNotReadableByOthers) {
    // A new file is the owner's only, whatever the umask; a replaced one keeps its mode.
    const mode_t old_umask = ::umask(022);
    const std::string ini = "[pwd]\npwd=new\n";
    fs::remove(dir / "cnf.ini");
    EXPECT_EQ(http_post(port, "/cnf.ini", ini, "admin:" + kPwd).status, 200);
    EXPECT_EQ(fs::status(dir / "cnf.ini").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(dir / "config_server.cfg",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(http_post(port, "/config_server.cfg", kConfig, "admin:" + kPwd).status, 200);
    EXPECT_EQ(fs::status(dir / "config_server.cfg").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ::umask(old_umask);
    // The cnf.ini upload above raised the flag; it is cleared so it does not carry into the next
    // test.
    service_state().Reconfigure_request = false;
}

// Only the two configuration files in the program directory take uploads. Encoded dots, slashes,
// backslashes, a NUL, renamed copies and program or library names all get 403 with the password,
// and 401 without it.
TEST_F(WebHttp, OtherUploadTargetsAreRefused) {
    for (const char* target :
         {"/velmord", "/web/help.html", "/test.cfg", "/x/cnf.ini", "/cnf.ini.bak", "/../cnf.ini",
          "/%2e%2e/cnf.ini", "/web/..%2fcnf.ini", "/cnf.ini%00", "/%63nf.ini%5c", "/log_set4.txt",
          "/libopcua3.so"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(http_post(port, target, "evil", "admin:" + kPwd).status, 403);
        EXPECT_EQ(http_post(port, target, "evil").status, 401);
    }
    // The targets were neither overwritten nor created.
    EXPECT_EQ(read_file(dir / "velmord"), "program");
    EXPECT_EQ(read_file(dir / "cnf.ini"), kIni);
    EXPECT_FALSE(fs::exists(dir / "log_set4.txt"));
    EXPECT_FALSE(fs::exists(dir / "libopcua3.so"));
    EXPECT_FALSE(service_state().Reconfigure_request);
}

// Encoded or backslash traversal, a NUL cut-off, a symlink out of web/ and a configuration file
// reached through ".." all answer 404, even with the password, and never carry the outside file's
// text.
TEST_F(WebHttp, PathsOutsideTheWebFolderAreNotServed) {
    for (const char* target :
         {"/../secret.css", "/%2e%2e/secret.css", "/css/%2E%2E/%2e%2e/secret.css",
          "/css/..%2f..%2fsecret.css", "/..%5csecret.css", "/css%5c..%5c..%5csecret.css",
          "/help.html%00.jpg", "/link.css", "/../config_server.cfg",
          "/%2e%2e/%2e%2e/etc/passwd.css"}) {
        SCOPED_TRACE(target);
        HttpReply r = http_get(port, target, "admin:" + kPwd);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body.find("outside the web folder"), std::string::npos);
    }
}

TEST_F(WebHttp, OtherMethods) {
    HttpReply r =
        http_raw(port, "DELETE /cnf.ini HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // DELETE is refused with 405 and cnf.ini is untouched; HEAD answers 200 with no body.
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(read_file(dir / "cnf.ini"), kIni);
    HttpReply head =
        http_raw(port, "HEAD /help.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
}

// More idle or half-sent connections from one host than the server takes in all: that host
// holds no more than its share, and others are still answered.
TEST_F(WebHttp, IdleFloodDoesNotStarveOthers) {
    std::vector<int> held;
    for (int i = 0; i < 600; ++i) {
        int fd = connect_from("127.0.0.2", port);
        // Connections refused by the server are skipped; at least 101 must still be accepted and
        // held open.
        if (fd < 0) continue;
        if (i % 2 == 0) {
            const char partial[] = "GET / HTTP/1.1\r\nHost: x\r\n";
            send(fd, partial, sizeof partial - 1, MSG_NOSIGNAL);
        }
        held.push_back(fd);
    }
    EXPECT_GT(held.size(), 100u);
    // A client from the other address must still get a complete page while the flood stays open.
    HttpReply r = http_get(port, "/titek.php?p_ti=all");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("</html>"), std::string::npos);
    for (int fd : held) close(fd);
}

// Clients that ask for a large answer and never read it do not hold up anyone else.
TEST_F(WebHttp, SlowReadersDoNotBlockOthers) {
    std::string big;
    // About 1.9 MB of lines already ending in line feeds, so the served body must equal big
    // exactly.
    for (int i = 0; i < 100000; ++i) big += "<p>line " + std::to_string(i) + "</p>\n";
    write_file(dir / "web" / "big.html", big);
    std::vector<int> stalled;
    // Twelve clients ask for the big file and never read, so their replies stall once the socket
    // buffers fill.
    for (int i = 0; i < 12; ++i) {
        int fd = connect_from(nullptr, port);
        ASSERT_GE(fd, 0);
        const char req[] = "GET /big.html HTTP/1.1\r\nHost: x\r\n\r\n";
        send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
        stalled.push_back(fd);
    }
    // While those replies hang, other requests must still finish, and a reader that keeps up gets
    // the whole file.
    for (int i = 0; i < 5; ++i) {
        HttpReply r = http_get(port, "/titek.php?p_ti=all");
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("</html>"), std::string::npos);
    }
    EXPECT_EQ(http_get(port, "/big.html").body, big);
    for (int fd : stalled) close(fd);
}

TEST(WebStart, OffOrPortInUse) {
    char tmpl[] = "/tmp/velmord-web-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    set_install_path((dir / "velmord").string());
    // Another program holds the port.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(holder, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);

    // The server binds to the address in this variable, which is also the address that appears in
    // the expected log line.
    setenv("VELMORD_WEB_ADDRESS", "127.0.0.1", 1);
    settings().Port_WebServ = port;
    settings().UseWebServer = false;
    start_web_server();  // off: nothing starts, nothing is logged
    // A port of 0 means no server is listening.
    EXPECT_EQ(web::web_server_port(), 0);
    EXPECT_FALSE(fs::exists(dir / "log_set4.txt"));

    settings().UseWebServer = true;
    start_web_server();
    EXPECT_EQ(web::web_server_port(), 0);
    // The failed bind is written to log_set4.txt in the program directory as this single line.
    EXPECT_EQ(read_file(dir / "log_set4.txt"),
              "Web Serv Error Could not bind socket 127.0.0.1:" + std::to_string(port) +
                  ": Address already in use\n");
    stop_web_server();  // harmless when nothing runs

    close(holder);
    // Once the port is released, the same settings start the server on it.
    start_web_server();
    EXPECT_EQ(web::web_server_port(), port);
    EXPECT_EQ(http_get(static_cast<unsigned>(port), "/reg.php").status, 200);
    stop_web_server();
    // The variable and UseWebServer are put back so other tests in the process are not affected.
    unsetenv("VELMORD_WEB_ADDRESS");
    settings().UseWebServer = false;
    fs::remove_all(dir);
}

}  // namespace
