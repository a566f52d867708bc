#pragma once
// Small pieces the tool tests share.

#include "velmora_mcp/server.hpp"

#include "velmora_base/process.hpp"
#include "velmora_base/runtime.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velmora_mcp::testing {

/// A control handle for sessions whose tools never write to the phone's control socket:
/// non-null, so the session counts as live, but pointing at nothing usable.
inline SharedControl no_control() {
    auto owner = std::make_shared<int>(0);
    return SharedControl(owner, reinterpret_cast<velmora_core::control::ControlStream*>(owner.get()));
}

/// Runs a program (argv, no shell) and gives its standard output; a failure fails the test.
inline std::string run_stdout(const std::vector<std::string>& args) {
    velmora_base::Command cmd;
    cmd.program = args.front();
    cmd.args.assign(args.begin() + 1, args.end());
    cmd.in = velmora_base::Stdio::null;
    auto out = velmora_base::block_on(velmora_base::run_output(std::move(cmd)));
    EXPECT_TRUE(out) << args.front();
    if (!out) return {};
    EXPECT_TRUE(out->status.success()) << args.front() << ": " << out->err;
    return out->out;
}

}  // namespace velmora_mcp::testing
