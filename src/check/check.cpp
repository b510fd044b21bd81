// The check driver and its two renderings.
#include "check/check.h"

#include <algorithm>
#include <utility>

#include "agent/client_info.h"
#include "notify/event_log.h"
#include "notify/io_error.h"
#include "notify/quote.h"

namespace qv {

namespace {

constexpr size_t kNameWidth = 8;  // the longest name, "settings"

std::string ms_text(std::chrono::milliseconds took) { return std::to_string(took.count()) + " ms"; }

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

Finding skipped(Check check, std::string because) { return {check, Verdict::Skip, std::move(because), {}}; }

Finding settings_finding(const Result<SettingsFound, std::string>& loaded) {
  if (!loaded) {
    return {Check::Settings, Verdict::Fail, loaded.error(),
            "correct the settings file beside the launcher, or remove it for the shipped values"};
  }
  const SettingsFound& found = loaded.value();
  if (!found.members) return {Check::Settings, Verdict::Ok, quote_os(found.path) + " absent: the shipped values", {}};
  const std::string sets = found.members->empty() ? "sets nothing" : "sets " + joined(*found.members);
  return {Check::Settings, Verdict::Ok, quote_os(found.path) + ": " + sets, {}};
}

bool pin_refused(const AgentSettings& settings, const AgentContact& contact) {
  return settings.agent_cert_sha256 && contact.handshake &&
         contact.handshake->certificate_sha256 != settings.agent_cert_sha256;
}

bool owner_refused(const AgentContact& contact) { return !contact.reply && contact.owner_refused; }

Finding agent_finding(const AgentSettings& settings, const AgentContact& contact) {
  const std::string took = " in " + ms_text(contact.took);
  const std::string over = contact.handshake ? " over " + contact.handshake->version : " over plain HTTP";
  // The agent answered; whether it is the right one is the trust check's.
  if (owner_refused(contact)) {
    return {Check::Agent,
            Verdict::Ok,
            agent_address(settings) + " accepts connections" + took + "; not asked (see trust)",
            {}};
  }
  if (!contact.reply && pin_refused(settings, contact)) {
    return {Check::Agent,
            Verdict::Ok,
            agent_address(settings) + " reached" + took + over + "; not asked (see trust)",
            {}};
  }
  if (contact.reply) {
    const std::string status = std::to_string(contact.reply.value().status);
    return {Check::Agent, Verdict::Ok, contact.url + " answered " + status + took + over, {}};
  }
  const ExchangeError& error = contact.reply.error();
  std::string text = error.message();
  if (error.detail() != text) text += " (" + error.detail() + ")";
  text += ", after " + ms_text(contact.took);
  std::string advice = error.nothing_listens() ? "start the agent, or correct host and port in the settings file"
                                               : "make the agent at " + agent_address(settings) + " answer GET " +
                                                     settings.info_path + " with the info document";
  return {Check::Agent, Verdict::Fail, std::move(text), std::move(advice)};
}

Finding trust_finding(const AgentSettings& settings, const AgentContact& contact) {
  const bool service = settings.agent_account == AgentAccount::Service;
  if (owner_refused(contact)) {
    // The exchange's own message words the refusal, as the launcher's box does.
    return {Check::Trust, Verdict::Fail, contact.reply.error().message() + " (agent_account)",
            "run the agent as a system service, or remove agent_account from the settings file"};
  }
  // The owner is judged before any byte is sent, so a handshake or an answer means it passed.
  const std::string owner = service ? "; run by a system service" : "";
  if (!contact.handshake) {
    if (contact.reply && settings.scheme == "http") {
      return {Check::Trust, Verdict::Ok, "plain HTTP: no certificate to check" + owner, {}};
    }
    return skipped(Check::Trust, "needs a TLS handshake with the agent");
  }
  const std::optional<std::array<uint8_t, 32>>& presented = contact.handshake->certificate_sha256;
  const std::string shown = presented ? digest_text(*presented) : "no certificate that could be hashed";
  if (!settings.agent_cert_sha256) return {Check::Trust, Verdict::Ok, "no pin; presented " + shown + owner, {}};
  if (presented == settings.agent_cert_sha256) {
    return {Check::Trust, Verdict::Ok, "the pinned certificate, " + shown + owner, {}};
  }
  return {Check::Trust, Verdict::Fail, "not the pinned certificate; presented " + shown,
          "set agent_cert_sha256 to the agent's certificate, or give the agent the pinned one"};
}

}  // namespace

std::string_view check_name(Check check) {
  switch (check) {
    case Check::Settings: return "settings";
    case Check::Agent: return "agent";
    case Check::Trust: return "trust";
    case Check::Record: return "record";
    case Check::Client: return "client";
    case Check::Data: return "data";
    case Check::Events: return "events";
  }
  return "?";
}

std::string_view verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::Ok: return "ok";
    case Verdict::Fail: return "fail";
    case Verdict::Skip: return "skip";
  }
  return "?";
}

int check_bit(Check check) { return 1 << static_cast<int>(check); }

int exit_code(const CheckReport& report) {
  int code = 0;
  for (const Finding& finding : report.findings) {
    if (finding.verdict == Verdict::Fail) code |= check_bit(finding.check);
  }
  return code;
}

CheckReport run_checks(CheckSteps& steps, const std::optional<std::string>& config) {
  CheckReport report;
  std::vector<Finding>& findings = report.findings;

  const Result<SettingsFound, std::string> loaded = steps.load_settings();
  findings.push_back(settings_finding(loaded));

  std::optional<ClientInfo> record;
  if (!loaded) {
    for (Check check : {Check::Agent, Check::Trust, Check::Record, Check::Client}) {
      findings.push_back(skipped(check, "needs the settings"));
    }
  } else {
    const AgentSettings& settings = loaded.value().settings;
    AgentContact contact = steps.fetch_info_document(settings);
    if (contact.handshake) report.presented_sha256 = contact.handshake->certificate_sha256;
    findings.push_back(agent_finding(settings, contact));
    findings.push_back(trust_finding(settings, contact));

    if (!contact.reply) {
      findings.push_back(skipped(Check::Record, "needs the agent's document"));
    } else {
      Result<ClientInfo, DecodingError> decoded = decode_client_info(std::move(contact.reply.value().document));
      if (decoded) {
        record = std::move(decoded.value());
        findings.push_back({Check::Record, Verdict::Ok, "the client program is " + quote_text(record->path), {}});
      } else {
        findings.push_back({Check::Record, Verdict::Fail, decoded.error().display(),
                            "correct the agent's record of the examination client"});
      }
    }
  }

  if (!record) {
    if (loaded) findings.push_back(skipped(Check::Client, "needs the client record"));
  } else {
    // The system's calls would stop at a NUL and look at another file; the
    // launcher refuses such a path before starting anything.
    Probe client = record->path.find('\0') != std::string::npos
                       ? Probe{false, quote_text(record->path) + " holds a NUL character, which no path can", {}}
                       : steps.client_runnable(record->path);
    findings.push_back({Check::Client, client.ok ? Verdict::Ok : Verdict::Fail, std::move(client.text),
                        client.ok ? std::string() : "install the examination client or correct the agent's record"});
  }

  const DataDir data = steps.resolve_data_dir(config);
  if (data.exists) {
    findings.push_back({Check::Data, Verdict::Ok, quote_os(data.path), {}});
  } else {
    findings.push_back({Check::Data, Verdict::Fail, "not found: " + quote_os(data.path),
                        "create the data folder, or give the folder the shortcut's --config names"});
  }

  Probe events = steps.events_receivable();
  findings.push_back({Check::Events, events.ok ? Verdict::Ok : Verdict::Fail, std::move(events.text),
                      events.ok ? std::string() : std::move(events.advice)});
  return report;
}

std::string digest_text(const std::array<uint8_t, 32>& digest) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t byte : digest) {
    if (!text.empty()) text += ':';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

std::string report_lines(const CheckReport& report) {
  std::string text;
  std::vector<std::string> failed;
  size_t skipped_count = 0;
  for (const Finding& finding : report.findings) {
    const std::string_view mark = finding.verdict == Verdict::Ok     ? "[ ok ]"
                                  : finding.verdict == Verdict::Fail ? "[FAIL]"
                                                                     : "[skip]";
    std::string name(check_name(finding.check));
    name.resize(std::max(name.size(), kNameWidth), ' ');
    text += std::string(mark) + " " + name + "  " + finding.text + "\n";
    if (finding.verdict == Verdict::Fail) {
      text += std::string(7 + kNameWidth + 2, ' ') + "to do: " + finding.advice + "\n";
      failed.emplace_back(check_name(finding.check));
    }
    if (finding.verdict == Verdict::Skip) ++skipped_count;
  }
  const std::string code = "exit code " + std::to_string(exit_code(report));
  const std::string skips = skipped_count > 0 ? ", " + std::to_string(skipped_count) + " skipped" : "";
  if (failed.empty()) return text + "all " + std::to_string(report.findings.size()) + " checks passed; " + code + "\n";
  return text + std::to_string(failed.size()) + " failed (" + joined(failed) + ")" + skips + "; " + code + "\n";
}

std::string report_json(const CheckReport& report, std::string_view version, std::string_view source_revision) {
  // Keys are ours and plain; every value goes through the JSON string form, so
  // a stray byte in a finding is U+FFFD rather than an invalid line.
  std::string object = "{";
  std::string checks = "[";
  const auto member = [](std::string& out, std::string_view key, std::string_view value_json) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    out += value_json;
  };
  for (const Finding& finding : report.findings) {
    member(object, check_name(finding.check), json_quoted(verdict_name(finding.verdict)));
    std::string entry = "{";
    member(entry, "name", json_quoted(check_name(finding.check)));
    member(entry, "result", json_quoted(verdict_name(finding.verdict)));
    member(entry, "finding", json_quoted(finding.text));
    if (finding.verdict == Verdict::Fail) member(entry, "to_do", json_quoted(finding.advice));
    if (checks.size() > 1) checks += ',';
    checks += entry + "}";
  }
  member(object, "version", json_quoted(version));
  member(object, "source_revision", json_quoted(source_revision));
  member(object, "agent_cert_sha256",
         report.presented_sha256 ? json_quoted(digest_text(*report.presented_sha256)) : std::string("null"));
  member(object, "exit_code", std::to_string(exit_code(report)));
  member(object, "checks", checks + "]");
  return object + "}";
}

}  // namespace qv
