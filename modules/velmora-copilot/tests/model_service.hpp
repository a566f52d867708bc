/*
 * Runs a Python model server as a child process for one test and reads back what clients sent it.
 * Construction creates the folder, writes the scenario and only then starts the peer; a test then
 * points its client at url(), swaps answers with set() and inspects requests(). The two processes
 * share the folder: the scenario file goes one way, the request log the other. Destruction ends
 * the peer before it deletes the folder, so anything needed from the log must be read while the
 * ModelService lives.
 */
#pragma once
// The stand-in model service (testing/models/model_service.py) in a folder of the
// test's own: a scenario file the test rewrites at will, the request log, and for
// https a per-run CA and server certificate made with the openssl CLI.
#include "peer_process.hpp"

#include <velmora_base/base64.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace copilot_test {
namespace fs = std::filesystem;
using nlohmann::json;

// The process id keeps test binaries running side by side apart. Within one process the name alone
// decides, and an existing folder is wiped first, so two services alive together need different
// names.
inline fs::path fresh_dir(const std::string& name) {
    auto dir = fs::temp_directory_path() / ("velmora-copilot-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

/// Makes ca.pem, server.pem and server.key in `dir` for the names `host` and 127.0.0.1.
inline bool make_pki(const fs::path& dir) {
    std::string d = dir.string();
    // The steps are chained with &&, so the first failing openssl call makes the whole command
    // non-zero. The subjectAltName is passed through ext.cnf at signing time because the signing
    // step takes its extensions from there, not from the request.
    std::string cmd =
        "cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=copilot-test-ca -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost >/dev/null 2>&1 && "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

class ModelService {
public:
    struct Request {
        std::string method, path;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        int client_port = 0;
        // Names are compared exactly, case included, and the first match wins. An absent header
        // and an empty one both give an empty string.
        std::string header(std::string_view name) const {
            for (auto& [k, v] : headers)
                if (k == name) return v;
            return {};
        }
    };

    explicit ModelService(const std::string& name, json scenario = json::object(), bool tls = false,
                          std::string host = "127.0.0.1")
        : dir_(fresh_dir(name)) {
        set(std::move(scenario));
        velmora_base::Command cmd{"/usr/bin/python3", {std::string(VELMORA_TESTING_DIR) + "/models/model_service.py",
                                                       "--scenario", (dir_ / "scenario.json").string(), "--log",
                                                       (dir_ / "requests.log").string(), "--host", host}};
        if (tls) {
            if (!make_pki(dir_)) {
                ADD_FAILURE() << "openssl could not make the test PKI";
                return;
            }
            cmd.args.insert(cmd.args.end(), {"--cert", (dir_ / "server.pem").string(), "--key", (dir_ / "server.key").string()});
        }
        // The scenario file and any certificates already exist here, since their paths are on the
        // command line.
        peer_ = std::make_unique<PeerProcess>(cmd);
        EXPECT_TRUE(peer_->ok()) << peer_->error();
        scheme_ = tls ? "https" : "http";
        host_ = host;
    }
    ~ModelService() {
        peer_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void set(const json& scenario) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the rename puts it in place. A reader sees the old scenario or the new one, not half of
        // one.
        std::ofstream(dir_ / "scenario.json.tmp") << scenario.dump();
        fs::rename(dir_ / "scenario.json.tmp", dir_ / "scenario.json");
    }
    std::string url(const std::string& path) const {
        // Under https the name is localhost, which the certificate lists, whatever host was passed
        // in.
        return scheme_ + "://" + (scheme_ == "https" ? std::string("localhost") : host_) + ":" +
               std::to_string(peer_->port()) + path;
    }
    std::string base() const { return url(""); }
    fs::path ca_file() const { return dir_ / "ca.pem"; }
    const fs::path& dir() const { return dir_; }
    fs::path log_file() const { return dir_ / "requests.log"; }

    std::vector<Request> requests() const {
        std::vector<Request> out;
        // The whole log is read again on each call, so the list keeps growing over a test; compare
        // sizes before and after a step to count its requests. A log that does not exist yet gives
        // an empty list.
        std::ifstream f(log_file());
        std::string line;
        while (std::getline(f, line)) {
            auto j = json::parse(line);
            Request r;
            r.method = j["method"];
            r.path = j["path"];
            for (auto& h : j["headers"]) r.headers.emplace_back(h[0], h[1]);
            auto bytes = velmora_base::base64_decode(j["body_b64"].get<std::string>());
            r.body = bytes ? *bytes : std::string();
            r.client_port = j["client_port"];
            out.push_back(std::move(r));
        }
        return out;
    }

private:
    fs::path dir_;
    std::unique_ptr<PeerProcess> peer_;
    std::string scheme_, host_;
};

/// Runs the stand-in's independent JSON writer over every logged body: Python's
/// json.dumps(sort_keys, compact separators, no ASCII escaping) must give the same bytes.
inline std::string python_oracle_mismatches(const fs::path& log) {
    fs::path script = log.parent_path() / "oracle.py";
    std::ofstream(script) << R"PY(
import base64, json, sys
bad = 0
for line in open(sys.argv[1], encoding="utf-8"):
    raw = base64.b64decode(json.loads(line)["body_b64"])
    again = json.dumps(json.loads(raw.decode("utf-8")), sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    if again != raw:
        bad += 1
        print("mismatch:", raw[:200])
print("checked")
)PY";
    // Standard error is merged in, so a Python traceback also ends up in the result and breaks a
    // comparison with "checked\n".
    std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + log.string() + "' 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

}  // namespace copilot_test
