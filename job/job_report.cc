/*
 * Renders the report on a job's archived runs as one self-contained HTML text: an inline style,
 * SVG charts of the runs' durations and of the last run's statements, lists of the slowest and
 * failed statements, and a table of the statements that grew. TRunTimes reads one run's logged
 * statements in log order through Add and turns their time-of-day stamps into seconds. SetLoaded,
 * called once a stamp has been read, shifts those seconds to time since loading, and Last hands
 * the result out. TGrowthFinder takes the last run's timed statements, is fed earlier runs through
 * AddEarlier, and Top ranks how much they grew. ReportHtml puts a TReportData together into the
 * page.
 */
#include "job/job_report.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace korvelin::job {
namespace {

// Caps: ten slowest statements are kept, twenty failures are listed in full with the rest only
// counted, and an error message keeps 400 bytes.
constexpr size_t kSlowest = 10;
constexpr size_t kFailuresShown = 20;
constexpr size_t kMessageCap = 400;

// `text` cut to at most `cap` bytes, a UTF-8 sequence kept whole.
std::string CutText(std::string_view text, size_t cap) {
  // Backs off from cap while the byte there is a UTF-8 continuation byte (10xxxxxx), so the cut
  // lands before a lead byte. Example: "aé" is 61 C3 A9; with cap 2, text[2] is A9, a continuation
  // byte, so end becomes 1 and the result is "a...". The three dots come on top of cap.
  if (text.size() <= cap) return std::string(text);
  size_t end = cap;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

// Fixed-point text with `decimals` places, used for SVG coordinates: 12.345 gives "12.3".
std::string Number(double v, int decimals = 1) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
  return buffer;
}

// "45 s", "12 min 5 s", "2 h 03 min".
std::string DurationText(double seconds) {
  // The time is rounded to the nearest second first. Minutes drop a seconds part of zero; hours
  // drop the seconds altogether, and a minutes part of zero. So 59.6 gives "1 min", and 3600 gives
  // "1 h".
  const auto s = static_cast<long long>(seconds + 0.5);
  char buffer[48];
  if (s < 60) {
    std::snprintf(buffer, sizeof buffer, "%lld s", s);
  } else if (s < 3600) {
    std::snprintf(buffer, sizeof buffer, s % 60 == 0 ? "%lld min" : "%lld min %lld s", s / 60,
                  s % 60);
  } else {
    std::snprintf(buffer, sizeof buffer, s / 60 % 60 == 0 ? "%lld h" : "%lld h %02lld min",
                  s / 3600, s / 60 % 60);
  }
  return buffer;
}

// A step for an axis up to `max` seconds: about four to six lines.
double AxisStep(double max) {
  // Takes the first step in the list that divides `max` into at most five parts: for 130 s, 130/15
  // is 8.7 and 130/30 is 4.3, so the step is 30 s. Beyond five days the step is a whole number of
  // days: for 500000 s, ceil(500000/5/86400) is 2, so two days.
  static const double steps[] = {1,   2,   5,    10,   15,   30,    60,    120,   300,
                                 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};
  for (double s : steps) {
    if (max / s <= 5) return s;
  }
  return std::ceil(max / 5 / 86400) * 86400;
}

// The value is escaped, so a quote in it does not end the attribute.
std::string Attribute(const char* name, std::string_view value) {
  return std::string(" ") + name + "=\"" + HtmlEscape(value) + "\"";
}

// The text of a bar's tooltip. A run with no known duration shows "?". INCOMPLETE is added for any
// state but complete, and FAILED only for a complete run with failures, so no run gets both.
std::string StateText(const TRunSummary& r) {
  std::string text = UtcText(r.start) + ": " + (r.seconds ? DurationText(*r.seconds) : "?") + ", " +
                     std::to_string(r.ran) +
                     (r.listed ? " of " + std::to_string(*r.listed) : std::string()) +
                     " statements, " + std::to_string(r.failed) + " failed";
  if (r.state != "complete") text += ", INCOMPLETE (" + r.state + ")";
  if (r.state == "complete" && r.failed > 0) text += ", FAILED";
  return text;
}

// Incomplete is checked before failed. The two-word classes are what the style matches as .run.ok,
// .run.failed and .run.incomplete.
const char* RunClass(const TRunSummary& r) {
  return r.state != "complete" ? "run incomplete" : r.failed > 0 ? "run failed" : "run ok";
}

// The frame both charts share, in pixels: a canvas 960 wide with margins for the axis labels, the
// left one widest for the duration labels.
constexpr int kWidth = 960;
constexpr int kLeft = 70, kRight = 20, kTop = 20, kBottom = 40;

// Needs at least one run, since it reads front and back; ReportHtml calls it only then. The first
// run's start is placed at the left edge and the last run's start at the right edge.
std::string RunsChart(const TReportData& d) {
  const int height = 280, plot_w = kWidth - kLeft - kRight, plot_h = height - kTop - kBottom;
  // The scale starts at one second, so runs of zero or unknown length still leave a non-zero max
  // to divide by. It is then rounded up to a whole step, so the top grid line is the top of the
  // plot.
  double max = 1;
  for (const TRunSummary& r : d.runs) max = std::max(max, r.seconds.value_or(0));
  const double step = AxisStep(max);
  max = std::ceil(max / step) * step;
  const std::int64_t t0 = d.runs.front().start, t1 = d.runs.back().start;
  // Each bar takes 70% of an even share of the plot width, kept between 2 and 28 px. The plot is
  // 870 px wide, so 10 runs get 28 px bars and 400 runs get 2 px bars.
  const double bar_w = std::clamp(plot_w / static_cast<double>(d.runs.size()) * 0.7, 2.0, 28.0);
  std::string out = "<svg class=\"chart\" role=\"img\" viewBox=\"0 0 " + std::to_string(kWidth) +
                    " " + std::to_string(height) + "\" width=\"" + std::to_string(kWidth) +
                    "\" height=\"" + std::to_string(height) +
                    "\" aria-label=\"the archived runs' durations\">\n";
  // The pattern's id is what the style's url(#hatch) fill for incomplete runs points to.
  out +=
      "<defs><pattern id=\"hatch\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
      "patternTransform=\"rotate(45)\"><rect width=\"6\" height=\"6\" fill=\"#e8a317\"/>"
      "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"6\" stroke=\"#8a5a00\" stroke-width=\"2\"/>"
      "</pattern></defs>\n";
  // The 1e-9 keeps the grid line at max when the float sums of step land a hair above it.
  for (double v = 0; v <= max + 1e-9; v += step) {
    const double y = kTop + plot_h - v / max * plot_h;
    out += "<line class=\"grid\" x1=\"" + std::to_string(kLeft) + "\" x2=\"" +
           std::to_string(kWidth - kRight) + "\" y1=\"" + Number(y) + "\" y2=\"" + Number(y) +
           "\"/><text class=\"axis\" x=\"" + std::to_string(kLeft - 6) + "\" y=\"" + Number(y + 4) +
           "\" text-anchor=\"end\">" + DurationText(v) + "</text>\n";
  }
  // The time axis: dates over a long span, times of day over a short one.
  const int labels = t1 > t0 ? 5 : 1;
  // Five labels are spread evenly from the first start to the last, or one label sits in the
  // middle when all runs share a start.
  for (int i = 0; i < labels; ++i) {
    const std::int64_t t = labels == 1 ? t0 : t0 + (t1 - t0) * i / (labels - 1);
    const double x = labels == 1 ? kLeft + plot_w / 2.0
                                 : kLeft + bar_w / 2 + (plot_w - bar_w) * i / (labels - 1.0);
    const std::string utc = UtcText(t);
    // For a span of two days (172800 s) or more, the label is the date part of UtcText. For a
    // shorter span it is the time of day, and the axis title then adds the first run's date.
    const std::string label = t1 - t0 >= 2 * 86400 ? utc.substr(0, 10) : utc.substr(11, 8);
    // The outer labels end at the chart's edges.
    const char* anchor = labels == 1       ? "middle"
                         : i == 0          ? "start"
                         : i + 1 == labels ? "end"
                                           : "middle";
    out += "<text class=\"axis\" x=\"" +
           Number(labels == 1       ? x
                  : i == 0          ? kLeft
                  : i + 1 == labels ? kLeft + plot_w
                                    : x) +
           "\" y=\"" + std::to_string(height - 18) + "\" text-anchor=\"" + anchor + "\">" + label +
           "</text>\n";
  }
  out += "<text class=\"axis\" x=\"" + std::to_string(kLeft + plot_w / 2) + "\" y=\"" +
         std::to_string(height - 3) + "\" text-anchor=\"middle\">start (UTC" +
         (t1 - t0 < 2 * 86400 ? ", " + UtcText(t0).substr(0, 10) : std::string()) + ")</text>\n";
  for (const TRunSummary& r : d.runs) {
    // The bars share the plot width less one bar, so the last run's bar ends at the right edge.
    // When all runs share a start, the bars go to the middle.
    const double x = t1 > t0 ? kLeft + (plot_w - bar_w) * static_cast<double>(r.start - t0) /
                                           static_cast<double>(t1 - t0)
                             : kLeft + (plot_w - bar_w) / 2;
    // A run with no known duration gets a 4 px stub; a known one is at least 2 px tall, so it
    // stays visible.
    const double h = r.seconds ? std::max(2.0, *r.seconds / max * plot_h) : 4.0;
    const double y = kTop + plot_h - h;
    const std::string cls = RunClass(r);
    out += "<g" + Attribute("class", cls) + Attribute("data-run", ArchiveStem(r.start)) +
           "><title>" + HtmlEscape(StateText(r)) + "</title><rect x=\"" + Number(x) + "\" y=\"" +
           Number(y) + "\" width=\"" + Number(bar_w) + "\" height=\"" + Number(h) + "\"/>";
    // The ! or ? mark needs a bar at least 5 px wide; a narrower bar has only its fill and its
    // tooltip.
    const char* mark = cls == "run incomplete" ? "?" : cls == "run failed" ? "!" : "";
    if (*mark != '\0' && bar_w >= 5) {
      out += "<text class=\"mark\" x=\"" + Number(x + bar_w / 2) + "\" y=\"" + Number(y - 3) +
             "\" text-anchor=\"middle\">" + mark + "</text>";
    }
    out += "</g>\n";
  }
  return out + "</svg>\n";
}

// A bar of one statement shows its number and first line. A merged bar shows its range instead,
// because its first line was cleared when it was merged, and with failures it adds their count, as
// in "#5 to #8 (...) 2 FAILED".
std::string StatementTitle(const TTimelineBar& b) {
  std::string t = b.first == b.last
                      ? "#" + std::to_string(b.first) + ": " + b.first_line
                      : "#" + std::to_string(b.first) + " to #" + std::to_string(b.last);
  t += " (" + DurationText(b.finish - b.start) +
       (b.finish - b.start < 1 ? ", under a second" : "") + ", from " + DurationText(b.start) +
       " after the start)";
  if (b.failed > 0) {
    t += b.first == b.last ? " FAILED" : " " + std::to_string(b.failed) + " FAILED";
  }
  return t;
}

std::string TimelineChart(const TLastRun& last) {
  // n is the last statement's number, taken from the last bar. Rows go by statement number
  // starting from 1, so a bar's row is its first number less one.
  const size_t n = std::max<size_t>(1, last.bars.empty() ? 1 : last.bars.back().last);
  // 16 px per statement, kept between 80 and 360: 3 statements get 80 px and 50 get 360 px.
  const int plot_h = static_cast<int>(std::clamp<size_t>(n * 16, 80, 360));
  const int height = plot_h + kTop + kBottom, plot_w = kWidth - kLeft - kRight;
  // The span covers the run's seconds and every bar's finish, and is at least one second.
  double span = std::max(1.0, last.seconds);
  for (const TTimelineBar& b : last.bars) span = std::max(span, b.finish);
  const double step = AxisStep(span);
  // A step beyond the last stamp: room for the labels of the last bars.
  span = std::floor(span / step) * step + step;
  const double row = static_cast<double>(plot_h) / static_cast<double>(n);
  std::string out = "<svg class=\"chart\" role=\"img\" viewBox=\"0 0 " + std::to_string(kWidth) +
                    " " + std::to_string(height) + "\" width=\"" + std::to_string(kWidth) +
                    "\" height=\"" + std::to_string(height) +
                    "\" aria-label=\"the last run's statements over time\">\n";
  for (double v = 0; v <= span + 1e-9; v += step) {
    const double x = kLeft + v / span * plot_w;
    out += "<line class=\"grid\" x1=\"" + Number(x) + "\" x2=\"" + Number(x) + "\" y1=\"" +
           std::to_string(kTop) + "\" y2=\"" + std::to_string(kTop + plot_h) +
           "\"/><text class=\"axis\" x=\"" + Number(x) + "\" y=\"" +
           std::to_string(kTop + plot_h + 16) + "\" text-anchor=\"middle\">" + DurationText(v) +
           "</text>\n";
  }
  out += "<text class=\"axis\" x=\"" + std::to_string(kLeft + plot_w / 2) + "\" y=\"" +
         std::to_string(height - 3) +
         "\" text-anchor=\"middle\">time since the run was loaded</text>\n";
  // Only the first and the last statement numbers label the rows.
  out += "<text class=\"axis\" x=\"" + std::to_string(kLeft - 6) + "\" y=\"" +
         std::to_string(kTop + 10) + "\" text-anchor=\"end\">#1</text><text class=\"axis\" x=\"" +
         std::to_string(kLeft - 6) + "\" y=\"" + std::to_string(kTop + plot_h) +
         "\" text-anchor=\"end\">#" + std::to_string(n) + "</text>\n";
  // The numbers of the slowest statements, used to label their bars.
  std::vector<size_t> slow;
  for (const TStatementTime& s : last.slowest) slow.push_back(s.number);
  for (const TTimelineBar& b : last.bars) {
    const double x = kLeft + b.start / span * plot_w;
    // A statement within one second of the stamps has no length: a tick.
    const double w = std::max(2.0, (b.finish - b.start) / span * plot_w);
    // y is the row of the bar's first statement. The height covers 80% of the rows of its
    // statements, at least 1.5 px, which leaves a gap between rows.
    const double y = kTop + static_cast<double>(b.first - 1) * row;
    const double h = std::max(1.5, static_cast<double>(b.last - b.first + 1) * row * 0.8);
    out += "<g" + Attribute("class", b.failed > 0 ? "statement failed" : "statement ok") +
           " data-statement=\"" + std::to_string(b.first) + "\"" +
           (b.last != b.first ? " data-last=\"" + std::to_string(b.last) + "\"" : std::string()) +
           "><title>" + HtmlEscape(StatementTitle(b)) + "</title><rect x=\"" + Number(x) +
           "\" y=\"" + Number(y) + "\" width=\"" + Number(w) + "\" height=\"" + Number(h) + "\"/>";
    // The x mark is drawn only when rows are at least 8 px tall.
    if (b.failed > 0 && row >= 8) {
      out += "<text class=\"mark\" x=\"" + Number(x + w + 3) + "\" y=\"" + Number(y + h) +
             "\">x</text>";
    }
    const auto rank = std::find(slow.begin(), slow.end(), b.first);
    // Only a bar of a single statement among the slowest gets its number, moved right past the x
    // mark when one is drawn.
    if (b.first == b.last && rank != slow.end()) {
      out += "<text class=\"label\" x=\"" + Number(x + w + (b.failed > 0 && row >= 8 ? 14 : 4)) +
             "\" y=\"" + Number(y + std::min(h, 10.0)) + "\">#" + std::to_string(b.first) +
             "</text>";
    }
    out += "</g>\n";
  }
  return out + "</svg>\n";
}

// Without a last run, d.last_problem says why, in place of the section's body.
std::string LastRunSection(const TReportData& d) {
  std::string out = "<section id=\"last-run\">\n<h2>The last run's statements</h2>\n";
  if (!d.last) {
    return out + "<p class=\"none\">" + HtmlEscape(d.last_problem) + "</p>\n</section>\n";
  }
  const TLastRun& l = *d.last;
  out += "<p>Started " + UtcText(l.start) + ", " + std::to_string(l.ran) +
         (l.listed ? " of " + std::to_string(*l.listed) : std::string()) + " statements ran in " +
         DurationText(l.seconds) + ", " + std::to_string(l.failed) + " failed; the log is " +
         HtmlEscape(l.state) +
         ". Each bar runs from a statement's start to its finish line (stamps of one second: "
         "a statement within one second is a thin tick).";
  // With statements numbered from 1, a last number above the bar count means some bar holds
  // several statements.
  if (!l.bars.empty() && l.bars.back().last > l.bars.size()) {
    out += " Neighbouring statements are drawn as one bar: " + std::to_string(l.bars.size()) +
           " bars.";
  }
  out += "</p>\n" + TimelineChart(l);
  out += "<h3>The slowest statements</h3>\n";
  if (l.slowest.empty()) {
    out += "<p class=\"none\">No statement finished.</p>\n";
  } else {
    out += "<ol class=\"slowest\">\n";
    for (const TStatementTime& s : l.slowest) {
      // A duration under one second reads "under 1 s" rather than "0 s".
      out +=
          "<li data-statement=\"" + std::to_string(s.number) + "\"><b>#" +
          std::to_string(s.number) + "</b> " +
          (s.finish - s.start < 1 ? std::string("under 1 s") : DurationText(s.finish - s.start)) +
          (s.failed ? " <span class=\"bad\">failed</span>" : "") + " <code>" +
          HtmlEscape(s.first_line) + "</code></li>\n";
    }
    out += "</ol>\n";
  }
  if (!l.failures.empty()) {
    out += "<h3>Failed statements</h3>\n<ul class=\"failures\">\n";
    for (const TStatementTime& s : l.failures) {
      // Only the failures TRunTimes kept, twenty at most, are listed; the count of the rest
      // follows the list.
      out += "<li data-statement=\"" + std::to_string(s.number) + "\"><b>#" +
             std::to_string(s.number) + "</b> <code>" + HtmlEscape(s.first_line) +
             "</code><br><span class=\"message\">Fatal Error: " + HtmlEscape(s.message) +
             "</span></li>\n";
    }
    out += "</ul>\n";
    if (l.failures_left_out > 0) {
      out += "<p>and " + std::to_string(l.failures_left_out) +
             " more (korvelin-job log lists them all).</p>\n";
    }
  }
  return out + "</section>\n";
}

std::string GrowthSection(const TReportData& d) {
  std::string out = "<section id=\"grown\">\n<h2>The statements that grew most</h2>\n";
  out +=
      "<p>The last run's statements of a second or more, each against the first archived "
      "run with the same statement number and first line (" +
      std::to_string(d.compared) + " earlier runs compared).</p>\n";
  if (d.grown.empty()) return out + "<p class=\"none\">No statement grew.</p>\n</section>\n";
  // The largest growth, at least 1, so the division below never meets zero. Each row's bar width
  // is its growth as a percent of this largest one, written in px and capped by the style's
  // max-width of 100px: growths of 40 s and 10 s draw 100 px and 25 px bars.
  std::int64_t most = 1;
  for (const TGrowth& g : d.grown) most = std::max(most, g.after - g.before);
  out +=
      "<table class=\"grown\">\n<tr><th>statement</th><th>first line</th><th>then</th>"
      "<th>last run</th><th>grew by</th></tr>\n";
  for (const TGrowth& g : d.grown) {
    const double share =
        100.0 * static_cast<double>(g.after - g.before) / static_cast<double>(most);
    // The "then" cell shows the earlier time, followed by the date and time of the run it came
    // from, both cut from UtcText.
    out += "<tr data-statement=\"" + std::to_string(g.number) + "\"><td>#" +
           std::to_string(g.number) + "</td><td><code>" + HtmlEscape(g.first_line) +
           "</code></td><td>" + DurationText(static_cast<double>(g.before)) + " (" +
           UtcText(g.first_start).substr(0, 10) + " " + UtcText(g.first_start).substr(11, 5) +
           ")</td><td>" + DurationText(static_cast<double>(g.after)) +
           "</td><td><span class=\"grow\" style=\"width:" + Number(std::max(1.0, share)) +
           "px\"></span> " + DurationText(static_cast<double>(g.after - g.before)) + " (found in " +
           std::to_string(g.runs) + " runs)</td></tr>\n";
  }
  return out + "</table>\n</section>\n";
}

// The page's only style, inline so the page needs no other file. The classes the charts write pair
// up with it: "run failed" is matched by .run.failed, and "statement ok" by .statement.ok.
constexpr const char* kStyle =
    R"(body{font-family:sans-serif;margin:1.5em;color:#222;max-width:1000px}
h1{font-size:1.5em}h2{font-size:1.2em;margin-top:1.6em;border-bottom:1px solid #ccc}
h3{font-size:1em}code{font-size:.9em;background:#f3f3f3;padding:0 .2em;word-break:break-all}
.chart{display:block;background:#fff;border:1px solid #ddd}
.grid{stroke:#e4e4e4;stroke-width:1}.axis{font-size:11px;fill:#555}
.run.ok rect,.statement.ok rect,.legend .ok{fill:#3b75af}
.run.failed rect,.statement.failed rect,.legend .failed{fill:#c8372d}
.run.incomplete rect{fill:url(#hatch)}.legend .incomplete{background:#e8a317}
.legend .failed,.legend .ok{background:currentColor}
.legend span{display:inline-block;width:.9em;height:.9em;margin:0 .3em 0 1em;vertical-align:-.1em}
.legend .ok{color:#3b75af}.legend .failed{color:#c8372d}
.mark{font-size:12px;font-weight:bold;fill:#c8372d}.run.incomplete .mark{fill:#8a5a00}
.label{font-size:10px;fill:#222}.bad{color:#c8372d;font-weight:bold}
.message{color:#7a1f18;white-space:pre-wrap}.none{color:#666}
table.grown{border-collapse:collapse}table.grown td,table.grown th{padding:.2em .6em;
border-bottom:1px solid #eee;text-align:left;vertical-align:top}
.grow{display:inline-block;height:.8em;background:#c8372d;max-width:100px})";

}  // namespace

// Escapes the five characters that matter in text and in attributes. Control bytes other than tab
// and LF, CR among them, and DEL become spaces. Bytes of 0x80 and up pass through, because as
// unsigned values they are not below 0x20, so UTF-8 text is kept.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out +=
            (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') || c == 0x7f ? ' ' : c;
    }
  }
  return out;
}

// Builds the page in order: the head, the runs section, the last run and the growth table. Only
// then is the whole page checked for bytes that are not UTF-8.
std::string ReportHtml(const TReportData& d) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>korvelin-job report: " +
      HtmlEscape(d.job) + "</title>\n<style>\n" + kStyle + "\n</style>\n</head>\n<body>\n";
  out += "<h1>How the job " + HtmlEscape(d.job) + " has been going</h1>\n<p>" +
         std::to_string(d.runs.size()) + " archived runs in <code>" + HtmlEscape(d.folder) +
         "</code>" +
         (d.left_out > 0 ? " (the newest; " + std::to_string(d.left_out) + " older ones left out)"
                         : std::string()) +
         "; made " + UtcText(d.made) + " by korvelin-job report.</p>\n";
  // A run counts as failed only when it is complete, so no run is counted in both totals.
  size_t failed = 0, incomplete = 0;
  for (const TRunSummary& r : d.runs) {
    failed += r.state == "complete" && r.failed > 0;
    incomplete += r.state != "complete";
  }
  out +=
      "<section id=\"runs\">\n<h2>The archived runs</h2>\n<p>Each bar is a run, at its start; "
      "its height is how long it took. " +
      std::to_string(failed) + " with failed statements (!), " + std::to_string(incomplete) +
      " incomplete (?).</p>\n";
  // RunsChart reads the first and the last run, so it is left out when there are no runs.
  if (!d.runs.empty()) out += RunsChart(d);
  out +=
      "<p class=\"legend\"><span class=\"ok\"></span>complete, no statement failed"
      "<span class=\"failed\"></span>statements failed (!)"
      "<span class=\"incomplete\"></span>incomplete: killed, crashed or stopped (?)</p>\n"
      "</section>\n";
  out += LastRunSection(d) + GrowthSection(d);
  out += "</body>\n</html>\n";
  // The page is UTF-8 whatever the logs held; a text that was not is said
  // so where the page begins.
  if (const size_t replaced = ReplaceNotUtf8(out); replaced > 0) {
    const std::string note = "<p class=\"bad\">" + std::to_string(replaced) +
                             " byte(s) of the logs' text are not UTF-8: each is shown as "
                             "\xef\xbf\xbd.</p>\n";
    // The note goes right after the heading: 6 is the length of "</h1>\n", found at the page's
    // only h1.
    out.insert(out.find("</h1>\n") + 6, note);
  }
  return out;
}

// max_bars is raised to at least 2.
TRunTimes::TRunTimes(const TFormatSettings& settings, bool timeline, size_t max_bars)
    : settings_(settings), timeline_(timeline), max_bars_(std::max<size_t>(2, max_bars)) {}

// The seconds of the day of a statement's stamp, "hh:mm:ss AM" (always
// twelve hours, AM or PM, in the run's time separator).
std::optional<int> RunStampSeconds(const TFormatSettings& settings, std::string_view text) {
  // Reads three two-digit fields split by the settings' TimeSeparator, then exactly " AM" or " PM"
  // up to the end. 12 AM is hour 0, so "07:05:09 PM" gives 19*3600 + 5*60 + 9 = 68709, and
  // "12:30:00 AM" gives 1800.
  int fields[3] = {};
  for (int f = 0; f < 3; ++f) {
    if (f > 0) {
      if (!text.starts_with(settings.TimeSeparator)) return std::nullopt;
      text.remove_prefix(settings.TimeSeparator.size());
    }
    if (text.size() < 2 || text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') {
      return std::nullopt;
    }
    fields[f] = (text[0] - '0') * 10 + (text[1] - '0');
    text.remove_prefix(2);
  }
  if ((text != " AM" && text != " PM") || fields[0] < 1 || fields[0] > 12 || fields[1] > 59 ||
      fields[2] > 60) {
    return std::nullopt;
  }
  return (fields[0] % 12 + (text == " PM" ? 12 : 0)) * 3600 + fields[1] * 60 + fields[2];
}

// Seconds since the run's first readable stamp. It must be called in log order: it keeps the first
// and the last stamp and counts a day each time the clock goes back. For 23:59:50 then 00:00:10,
// 10 is below 86390, so days becomes 1 and the result is 86400 + 10 - 86390 = 20.
std::optional<double> TRunTimes::Clock(const std::string& stamp) {
  const std::optional<int> seconds = RunStampSeconds(settings_, stamp);
  if (!seconds) return std::nullopt;
  const int of_day = *seconds;
  if (!first_stamp_) {
    first_stamp_ = of_day;
    last_stamp_ = of_day;
  }
  // The statements follow each other: a clock that goes back went past
  // midnight.
  if (of_day < last_stamp_) ++days_;
  last_stamp_ = of_day;
  return static_cast<double>(days_ * 86400 + of_day - *first_stamp_);
}

// Does nothing without a load time or before any stamp has been read. The offset is the seconds
// from loading to the first stamp, wrapped past midnight: loaded at 23:59:58 with a first stamp of
// 00:00:03 gives 3 - 86398 + 86400 = 5.
void TRunTimes::SetLoaded(const TLogStamp& loaded) {
  if (!loaded.when || !first_stamp_) return;
  const int of_day = loaded.when->hour * 3600 + loaded.when->minute * 60 + loaded.when->second;
  offset_ = *first_stamp_ - of_day;
  if (offset_ < 0) offset_ += 86400;
}

// A start stamp that cannot be read puts the statement at the latest time seen so far. A finish is
// never before its start, and an unfinished statement ends where it starts.
void TRunTimes::Add(const TLoggedStatement& s) {
  const double start = Clock(s.start).value_or(last_time_);
  const double finish = s.finished ? std::max(start, Clock(s.finish).value_or(start)) : start;
  last_time_ = std::max(last_time_, finish);
  // Whole seconds, truncated; the stamps step by whole seconds in any case.
  const auto seconds = static_cast<std::int64_t>(finish - start);
  const std::uint64_t hash = FirstLineHash(s.first_line);
  // Every finished statement enters the listing hash, timed or not. Only those of a second or more
  // go to timed_, the list growth is later looked for in, and they keep a first line only when
  // there is a timeline.
  if (s.finished) {
    AddToListingHash(listing_, hash);
    if (seconds >= 1) {
      timed_.push_back(TTimedStatement{s.number, seconds, hash});
      if (timeline_) timed_first_lines_[s.number] = CutText(s.first_line, kFirstLineCap);
    }
  }
  // Without a timeline, only the growth data above is kept.
  if (!timeline_) return;
  TStatementTime t;
  t.number = s.number;
  t.first_line = CutText(s.first_line, kFirstLineCap);
  t.start = start;
  t.finish = finish;
  t.failed = s.failed;
  if (s.failed) t.message = CutText(s.message, kMessageCap);
  // The slowest ten: the earlier of two as slow stays.
  auto slower = [](const TStatementTime& a, const TStatementTime& b) {
    return a.finish - a.start > b.finish - b.start;
  };
  // Only finished statements compete. upper_bound inserts t after the statements of equal
  // duration, and the list is cut back to ten.
  if (s.finished && (slowest_.size() < kSlowest || slower(t, slowest_.back()))) {
    slowest_.insert(std::upper_bound(slowest_.begin(), slowest_.end(), t, slower), t);
    if (slowest_.size() > kSlowest) slowest_.pop_back();
  }
  // Twenty failures are kept whole; the rest are only counted.
  if (s.failed) {
    if (failures_.size() < kFailuresShown) {
      failures_.push_back(t);
    } else {
      ++failures_left_out_;
    }
  }
  // The statement joins the last bar when that bar holds fewer than per_bar_ statements and its
  // last number is directly before this one. The bar's first line is cleared, since it now spans
  // several statements. Otherwise the statement starts a new bar, and once there are more than
  // max_bars_ bars they are halved.
  if (!bars_.empty() && bars_.back().last - bars_.back().first + 1 < per_bar_ &&
      bars_.back().last + 1 == s.number) {
    TTimelineBar& b = bars_.back();
    b.last = s.number;
    b.finish = std::max(b.finish, finish);
    b.failed += s.failed;
    b.first_line.clear();
  } else {
    bars_.push_back(TTimelineBar{s.number, s.number, start, finish, s.failed ? 1u : 0u,
                                 std::move(t.first_line)});
    if (bars_.size() > max_bars_) Merge();
  }
}

// Halves the bars: each pair of neighbours becomes one, and a bar holds
// twice the statements from now on.
void TRunTimes::Merge() {
  std::vector<TTimelineBar> merged;
  merged.reserve(bars_.size() / 2 + 1);
  // Pairs bars 0 and 1, 2 and 3, and so on; an odd last bar stays alone. Each pair keeps its first
  // bar's start.
  for (size_t i = 0; i < bars_.size(); i += 2) {
    TTimelineBar b = std::move(bars_[i]);
    if (i + 1 < bars_.size()) {
      const TTimelineBar& next = bars_[i + 1];
      b.last = next.last;
      b.finish = std::max(b.finish, next.finish);
      b.failed += next.failed;
      b.first_line.clear();
    }
    merged.push_back(std::move(b));
  }
  bars_ = std::move(merged);
  // Doubling per_bar_ makes Add fill the bars that follow to the merged size.
  per_bar_ *= 2;
}

// Copies the data, then shifts every time by offset_ so that all read as seconds since the run was
// loaded; seconds is the latest time, shifted the same way.
TLastRun TRunTimes::Last() const {
  TLastRun l;
  l.bars = bars_;
  l.slowest = slowest_;
  l.failures = failures_;
  l.failures_left_out = failures_left_out_;
  for (TTimelineBar& b : l.bars) {
    b.start += offset_;
    b.finish += offset_;
  }
  for (std::vector<TStatementTime>* v : {&l.slowest, &l.failures}) {
    for (TStatementTime& s : *v) {
      s.start += offset_;
      s.finish += offset_;
    }
  }
  l.seconds = offset_ + last_time_;
  return l;
}

// The candidates are the last run's statements of a second or more, keyed by number, none of them
// with an earlier time yet.
TGrowthFinder::TGrowthFinder(const TRunSummary& last,
                             std::unordered_map<size_t, std::string> first_lines)
    : listing_(last.listing), first_lines_(std::move(first_lines)) {
  for (const TTimedStatement& t : last.timed) candidates_[t.number] = TCandidate{t, {}, 0, 1};
}

// A run without a listing is neither compared nor counted. run.timed must be sorted by number, as
// lower_bound needs.
void TGrowthFinder::AddEarlier(const TRunSummary& run) {
  if (!run.listing) return;
  ++compared_;
  const bool same_listing = listing_ && *run.listing == *listing_;
  for (auto& [number, c] : candidates_) {
    const auto at =
        std::lower_bound(run.timed.begin(), run.timed.end(), number,
                         [](const TTimedStatement& t, size_t n) { return t.number < n; });
    std::int64_t seconds = 0;
    // The same number with another first-line hash is another statement, so it is skipped. A
    // statement missing from timed is counted, as 0 s, only when the run's listing equals the last
    // run's.
    if (at != run.timed.end() && at->number == number) {
      if (at->first_line_hash != c.last.first_line_hash) continue;
      seconds = at->seconds;
    } else if (!same_listing) {
      continue;
    }
    // The first run that matches sets the earlier time and its start; each matching run adds one
    // to runs.
    if (!c.before) {
      c.before = seconds;
      c.first_start = run.start;
    }
    ++c.runs;
  }
}

// Keeps only candidates that have an earlier time and now exceed it. They are sorted by growth,
// largest first, with equal growth ordered by number, then cut to n. A first line missing from the
// map stays empty.
std::vector<TGrowth> TGrowthFinder::Top(size_t n) const {
  std::vector<TGrowth> out;
  for (const auto& [number, c] : candidates_) {
    if (!c.before || c.last.seconds <= *c.before) continue;
    TGrowth g;
    g.number = number;
    if (auto it = first_lines_.find(number); it != first_lines_.end()) g.first_line = it->second;
    g.before = *c.before;
    g.after = c.last.seconds;
    g.first_start = c.first_start;
    g.runs = c.runs;
    out.push_back(std::move(g));
  }
  std::sort(out.begin(), out.end(), [](const TGrowth& a, const TGrowth& b) {
    const std::int64_t ga = a.after - a.before, gb = b.after - b.before;
    return ga != gb ? ga > gb : a.number < b.number;
  });
  if (out.size() > n) out.resize(n);
  return out;
}

}  // namespace korvelin::job
