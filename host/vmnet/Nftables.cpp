/*
 * Adds masquerade rules by handing command text to libnftables and reading its JSON listing back.
 * ensureMasquerade first makes sure that the table and chain exist, then searches the chain for a
 * rule whose comment equals the tag, and adds the rule when none is found. The tag is thus the
 * rule's identity: the address block is not compared.
 */
#include "vmnet/Nftables.h"

#include <nftables/libnftables.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "vmnet/vmnet.h"

namespace vmnet {

namespace {

// Owns one libnftables context and keeps its output and errors in buffers, so that they can be
// returned or thrown instead of going to the process's standard streams. The output format is
// fixed when the context is made.
class Context {
 public:
  explicit Context(bool json) : context_(nft_ctx_new(NFT_CTX_DEFAULT)) {
    if (!context_) throw std::runtime_error("nftables: cannot make a context");
    nft_ctx_buffer_output(context_.get());
    nft_ctx_buffer_error(context_.get());
    if (json) nft_ctx_output_set_flags(context_.get(), NFT_CTX_OUTPUT_JSON);
  }

  // The command's output; throws with nftables' message when it fails.
  std::string run(const std::string& commands) {
    if (nft_run_cmd_from_buffer(context_.get(), commands.c_str()) != 0) {
      const char* error = nft_ctx_get_error_buffer(context_.get());
      throw std::runtime_error(std::string("nftables: ") + (error ? error : "command failed"));
    }
    const char* output = nft_ctx_get_output_buffer(context_.get());
    // Copied into a string because the buffer belongs to the context and is reused by its next
    // command.
    return output ? output : "";
  }

 private:
  struct Free {
    void operator()(nft_ctx* context) const { nft_ctx_free(context); }
  };
  std::unique_ptr<nft_ctx, Free> context_;
};

bool hasRuleTagged(const std::string& listing, const std::string& tag) {
  // With exceptions turned off, text that does not parse gives a discarded value, which is not an
  // object, so the answer is false and the caller adds the rule.
  auto document = nlohmann::json::parse(listing, nullptr, false);
  if (!document.is_object() || !document.contains("nftables")) return false;
  for (const auto& entry : document["nftables"]) {
    // The listing also holds entries for other things, such as the chain itself; these have no
    // "rule" member.
    if (!entry.contains("rule")) continue;
    const auto& rule = entry["rule"];
    if (rule.contains("comment") && rule["comment"] == tag) return true;
  }
  return false;
}

}  // namespace

void ensureMasquerade(const std::string& family, const std::string& block, const std::string& tag) {
  // One check-then-add at a time in this process; a second process adding
  // the same rule at the same moment only makes it appear twice.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const std::string table = std::string("inet ") + natTable;
  Context plain(false);
  // "add" accepts a table or chain that is already there, unlike "create", so this can run on each
  // call and leaves existing rules in place.
  plain.run("add table " + table + "\n" + "add chain " + table +
            " postrouting { type nat hook postrouting priority srcnat; policy accept; }\n");
  Context json(true);
  if (hasRuleTagged(json.run("list chain " + table + " postrouting"), tag)) return;
  plain.run("add rule " + table + " postrouting " + family + " saddr " + block + " " + family +
            " daddr != " + block + " masquerade comment \"" + tag + "\"\n");
}

}  // namespace vmnet
