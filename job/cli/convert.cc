// `korvelin-job convert [--dialect D] [-o FILE] [--rows-per-insert N]
// [-v NAME=VALUE]... [SCRIPT...]`: SQL scripts written for a database's own
// client turned into a cmds.txt, written to FILE (which takes its place
// only once complete) or standard output; what cannot be carried is said
// on standard error. Exit codes: 0 everything carried, 1 something left
// out, 2 a script could not be read or the output written, 4 usage.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "job/cli/options.h"
#include "job/cli/verbs.h"
#include "job/job_check.h"
#include "job/job_convert.h"
#include "job/job_folder.h"
#include "platform/errors.h"
#include "platform/replaced_file.h"
#include "platform/text_file.h"
#include "run/input_files.h"

namespace korvelin::job {
namespace {

// Standard input, for a script.
class TStandardInput final : public TByteSource {
 public:
  size_t Read(char* buffer, size_t size) override {
    const size_t got = std::fread(buffer, 1, size, stdin);
    if (got == 0 && std::ferror(stdin)) throw Exception("standard input cannot be read");
    return got;
  }
};

// The dialect of the job that a converted file is meant for: the driver of
// the cnstring.txt in `folder`, when there is one.
std::optional<sql::TDialect> JobDialect(const std::string& folder) {
  try {
    std::string cs = ReadConnectionString(JoinPath(folder, kConnectionStringFile));
    return CheckConnection(cs, TDriverFacts{}, false).dialect;
  } catch (const Exception&) {
    return std::nullopt;
  }
}

// An included file, read as the clients read it: its name as given, from
// the current folder. Its key is its full name with links resolved, so that
// a cycle is found however it is reached.
std::optional<TIncludedFile> ReadInclude(const std::string& path, std::string& error) {
  try {
    TReadOnlyFile file(path);
    TScriptBytes bytes = ReadScriptBytes(file);
    file.Close();
    std::error_code ec;
    std::filesystem::path key = std::filesystem::weakly_canonical(path, ec);
    return TIncludedFile{ec ? path : key.string(), std::string(bytes.View())};
  } catch (const Exception& e) {
    error = e.Message();
    return std::nullopt;
  }
}

}  // namespace

int Convert(const TArgs& args) {
  std::optional<sql::TDialect> dialect;
  std::string output;
  TArgs scripts;
  TConvertOptions options;
  options.read_include = ReadInclude;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string value;
    if (AfterOptions(args[i], options_done, [&](const std::string& a) { scripts.push_back(a); }))
      continue;
    if (OptionValue(args, i, "--dialect", value)) {
      dialect = ParseDialect(value);
    } else if (OptionValue(args, i, "--rows-per-insert", value)) {
      size_t used = 0;
      long long n = -1;
      try {
        n = std::stoll(value, &used);
      } catch (const std::exception&) {
      }
      if (n < 1 || used != value.size()) {
        throw std::invalid_argument("--rows-per-insert needs a number of rows, 1 or more");
      }
      options.rows_per_insert = static_cast<size_t>(n);
    } else if (OptionValue(args, i, "-v", value) || OptionValue(args, i, "--variable", value)) {
      const size_t equals = value.find('=');
      if (equals == 0 || equals == std::string::npos) {
        throw std::invalid_argument("-v needs NAME=value");
      }
      options.variables.emplace_back(value.substr(0, equals), value.substr(equals + 1));
    } else if (OptionValue(args, i, "-o", value) || OptionValue(args, i, "--output", value)) {
      output = value;
    } else if (args[i].size() > 1 && args[i][0] == '-') {
      throw std::invalid_argument("unknown option '" + args[i] + "'");
    } else {
      scripts.push_back(args[i]);
    }
  }
  if (scripts.empty()) scripts.push_back("-");
  if (!dialect) {
    std::string folder;
    if (size_t slash = output.find_last_of("/\\"); slash != std::string::npos) {
      folder = output.substr(0, slash + 1);
    }
    dialect = JobDialect(folder);
  }
  const sql::TDialect reading = dialect.value_or(sql::TDialect::kAnsi);

  // Every script is opened before anything is written: one that cannot be
  // opened leaves the output as it was. Each is read as it is converted and
  // the converted text written as it is made, so that neither is held
  // whole however large the script.
  std::vector<std::unique_ptr<TByteSource>> inputs;
  const auto unreadable = [](const std::string& script, const Exception& e) {
    std::fprintf(stderr, "korvelin-job: %s cannot be read: %s\n",
                 script == "-" ? "<stdin>" : script.c_str(), e.Message().c_str());
    return kExitUnreadable;
  };
  for (const std::string& script : scripts) {
    // Written over its own input, a script would be gone before it is read.
    if (!output.empty() && script != "-" && SameFile(output, script)) {
      std::fprintf(stderr,
                   "korvelin-job: convert: %s is the script %s itself (the same file): nothing "
                   "written, %s left as it was (write to another file)\n",
                   output.c_str(), script.c_str(), script.c_str());
      return kExitUnreadable;
    }
    try {
      if (script == "-") {
        inputs.push_back(std::make_unique<TStandardInput>());
      } else {
        inputs.push_back(std::make_unique<TReadOnlyFile>(script));
      }
    } catch (const Exception& e) {
      return unreadable(script, e);
    }
  }
  // The output takes the place of a file of that name only once complete.
  std::optional<TReplacingFile> file;
  const auto unwritable = [&output](const std::string& why) {
    std::fprintf(stderr,
                 "korvelin-job: convert: %s cannot be written: %s (nothing written to it)\n",
                 output.c_str(), why.c_str());
    return kExitUnreadable;
  };
  if (!output.empty()) file.emplace(output);
  if (file && !file->Error().empty()) return unwritable(file->Error());
  bool written = true;
  const TCmdsSink sink = [&](std::string_view block) {
    written =
        written && (file ? file->Write(block)
                         : std::fwrite(block.data(), 1, block.size(), stdout) == block.size());
  };
  bool failed = false;
  for (size_t k = 0; k < scripts.size(); ++k) {
    const std::string name = scripts[k] == "-" ? "<stdin>" : scripts[k];
    // Written as they come, in blocks: standard error is unbuffered, and a
    // COPY of many rows gives a finding for each.
    std::string text;
    const TFindingSink report = [&](const TFinding& f) {
      text += FormatFinding(name, f);
      text += '\n';
      if (text.size() >= (64u << 10)) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        text.clear();
      }
    };
    options.script_path = scripts[k] == "-" ? "" : scripts[k];
    options.script_key.clear();
    if (!options.script_path.empty()) {
      std::error_code ec;
      const std::filesystem::path key = std::filesystem::weakly_canonical(scripts[k], ec);
      options.script_key = ec ? scripts[k] : key.string();
    }
    TConversion c;
    try {
      c = ConvertScript(*inputs[k], reading, sink, &report, options);
      inputs[k].reset();
    } catch (const Exception& e) {
      std::fwrite(text.data(), 1, text.size(), stderr);
      return unreadable(scripts[k], e);
    }
    failed = failed || c.failed;
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  if (!file) {
    if (std::fflush(stdout) != 0 || !written) {
      std::fprintf(stderr, "korvelin-job: convert: standard output cannot be written\n");
      return kExitUnreadable;
    }
  } else if (std::string why = file->Commit(); !why.empty()) {
    return unwritable(why);
  }
  return failed ? kExitFindings : kExitClean;
}

}  // namespace korvelin::job
