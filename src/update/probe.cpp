/*
 * Probes the way to a server per family, either in the calling process or in a confined child. The
 * confined variant has the child write its probes as one JSON object to its standard output, which
 * the parent decodes into the same structure. Results carry no family of their own: both sides
 * match them to families by index, so the order of that list must not change in between.
 */
#include "update/probe.h"

#include <unistd.h>

#include "files/json.h"
#include "files/os.h"
#include "files/process.h"

namespace tavrel {

std::vector<familyProbe> probeFamilies(const std::string& url, const std::vector<addressFamily>& families,
                                       const requestLimits& limits) {
  std::vector<familyProbe> probes;
  for (const familyRun& ran : runFamilies({url, ""}, families, limits, true)) {
    const requestEnding& how = ran.outcome.how;
    familyProbe probe{{}, how.end == requestEnd::notApplicable, ran.fix};
    // The cause alone: the URL is the one the check already names.
    if (how.end != requestEnd::answered) probe.failed = how.cause.empty() ? endingText(how) : how.cause;
    probes.push_back(std::move(probe));
  }
  return probes;
}

namespace {

std::string encodeProbes(const confinedProbes& made, const std::vector<addressFamily>& families) {
  jsonWriter out(false);
  out.beginObject();
  writeConfinement(out.key("confinement"), made.held);
  // probes[i] belongs to families[i], because runFamilies returns one run per requested family, in
  // order.
  for (std::size_t i = 0; i < families.size(); ++i) {
    const familyProbe& probe = made.probes[i];
    out.key(familyName(families[i])).beginObject();
    // Left out when nothing failed; the parent reads a text that stayed empty as no failure.
    if (probe.failed) out.key("failed").string(*probe.failed);
    out.key("not_applicable").boolean(probe.notApplicable);
    out.key("fix").string(probe.fix);
    out.endObject();
  }
  out.endObject();
  return out.text();
}

}  // namespace

confinedProbes probeFamiliesConfined(const std::string& url, const std::vector<addressFamily>& families,
                                     const requestLimits& limits) {
  confinedProbes made;
  // Sized once, before the decoder's fields take references to the elements; growing it later
  // would leave them dangling.
  made.probes.resize(families.size());
  childLaunch launch;
  launch.collectOutput = true;
  launch.body = [&] {
    confinedProbes probed;
    // Confinement comes first, so that the name lookup and connections already run inside it.
    probed.held = enterRequestSandbox();
    probed.probes = probeFamilies(url, families, limits);
    return writeAll(STDOUT_FILENO, encodeProbes(probed, families), "pipe") ? 1 : 0;
  };
  childProcess child;
  std::string handed;
  error failed = childProcess::start(launch, child);
  if (!failed) failed = child.finish(&handed, 1 << 20);
  std::vector<std::string> texts(families.size());
  jsonFields fields = {{"confinement", [&made] { return confinementFields(made.held); }}};
  for (std::size_t i = 0; i < families.size(); ++i) {
    familyProbe& probe = made.probes[i];
    std::string& text = texts[i];
    fields.push_back({familyName(families[i]), [&probe, &text]() -> jsonFields {
                        return {{"failed", &text}, {"not_applicable", &probe.notApplicable}, {"fix", &probe.fix}};
                      }});
  }
  if (!failed && !decodeJsonObject(handed, fields)) failed = "o processo da sondagem não deu resposta";
  for (std::size_t i = 0; i < families.size(); ++i) {
    if (failed) {
      // One failure of the child replaces every probe, including any that were decoded before the
      // text turned out bad.
      made.probes[i] = familyProbe{"não foi possível sondar: " + *failed, false, ""};
    } else if (!texts[i].empty()) {
      made.probes[i].failed = texts[i];
    }
  }
  return made;
}

}  // namespace tavrel
