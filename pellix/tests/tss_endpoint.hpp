#pragma once
// The stand-in TSS signing service (testing/tss/tss_endpoint.py) for tests: started
// with one reply form, the signing host pointed at it while the object lives, and its
// request log read back.

#include "peer_process.hpp"

#include "pellix/tss.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace tss_test {

class Endpoint {
public:
    explicit Endpoint(std::string reply = "success") {
        namespace fs = std::filesystem;
        std::string tmpl = (fs::temp_directory_path() / "velmora-tss-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) dir_ = tmpl;
        velmora_base::Command cmd{.program = "/usr/bin/python3",
                                  .args = {std::string(VELMORA_TESTING_DIR) + "/tss/tss_endpoint.py", "--reply", reply,
                                           "--log", (dir_ / "requests.jsonl").string()}};
        peer_ = std::make_unique<PeerProcess>(cmd);
        previous_host_ = pellix::tss::tss_host();
        if (peer_->ok()) pellix::tss::set_tss_host("127.0.0.1:" + std::to_string(peer_->port()));
    }
    ~Endpoint() {
        pellix::tss::set_tss_host(previous_host_);
        peer_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    bool ok() const { return peer_->ok(); }
    /// One JSON line per request received.
    std::string log() const {
        std::ifstream f(dir_ / "requests.jsonl");
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }

private:
    std::filesystem::path dir_;
    std::unique_ptr<PeerProcess> peer_;
    std::string previous_host_;
};

}  // namespace tss_test
