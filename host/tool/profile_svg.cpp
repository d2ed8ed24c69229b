// The flame graph: one SVG file with its own script, so that a browser shows it
// from disk with nothing fetched. Each frame's width is its fuel with callees;
// frames stand on their callers, the host's frame at the bottom. Click a frame
// to zoom into it, click the bottom frame to zoom out, Ctrl-F or "Search" to
// mark the frames whose names match; flamegraph.svg#zoom=NAME opens zoomed into
// the first frame of that name.
#include <cstdio>

#include "markup.hpp"
#include "profile_output.hpp"

namespace zun_tool::profile {
namespace {

// Draws a profile tree as nested rectangles and embeds the script that zooms and searches them.
// The entry function copies the root, works out the height and the pixels per unit of fuel, and
// lets the layout recurse from the bottom frame upwards, appending one group per node wide enough
// to draw. Each group carries its position and width in fuel, not pixels, and the script computes
// every zoomed view from those attributes. Groups are written parent first, so the bottom frame is
// the first one, which the script relies on. The character width and the label rule exist both
// here and in the script and must change together.
constexpr int kWidth = 1200;
constexpr int kSide = 10;
constexpr int kFrameHeight = 16;
constexpr int kTop = 36;
constexpr int kBottom = 28;
constexpr double kCharWidth = 7.0; // 12px monospace
// Frames narrower than this cannot be seen at full view and are left out.
constexpr double kMinWidth = 0.1;

// Warm colours, fixed by the name so that one function keeps its colour.
std::string colour(const std::string &name) {
  // Hashes the name byte by byte, then takes the three channels from different bits: red falls in
  // 205 to 254, green in 0 to 189, blue in 0 to 54. Reading the bytes as unsigned keeps the result
  // the same whether or not plain char is signed.
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : name)
    hash = (hash ^ c) * 1099511628211ull;
  char text[24];
  std::snprintf(text, sizeof text, "rgb(%d,%d,%d)", 205 + static_cast<int>(hash % 50),
                static_cast<int>((hash >> 8) % 190), static_cast<int>((hash >> 16) % 55));
  return text;
}

// Two decimals are enough for pixel positions and keep the file small.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// Unlike the table's percentages this is not padded and has two decimals. A zero total yields
// 0.00% rather than a division by zero.
std::string percent(uint64_t part, uint64_t total) {
  char text[16];
  std::snprintf(text, sizeof text, "%.2f%%", total == 0 ? 0.0 : 100.0 * static_cast<double>(part) / total);
  return text;
}

// Shortens a name to the characters that fit at 7 pixels each. A width of 50 fits 7, so
// "function_a" becomes "funct..". Below 21 pixels, or three characters, the label is empty. The
// script's fit function applies the same rule after a zoom.
std::string label(const std::string &name, double width) {
  const size_t fits = width < 3 * kCharWidth ? 0 : static_cast<size_t>(width / kCharWidth);
  if (name.size() <= fits)
    return name;
  return fits < 3 ? "" : name.substr(0, fits - 2) + "..";
}

// Counts levels below the node, so a leaf gives 0 and the caller adds one for the node's own row.
size_t depth_of(const Node &node) {
  size_t deepest = 0;
  for (const Node &child : node.children)
    deepest = std::max(deepest, depth_of(child) + 1);
  return deepest;
}

// Holds what stays fixed during the recursion, plus the markup collected so far. The height must
// be final before the first frame is added, because rows are measured up from the bottom edge.
struct Layout {
  uint64_t total;
  double scale; // pixels per unit of fuel
  int height;
  std::string frames;

  // Places a node and then its callees one level higher. The x argument is an offset in units of
  // fuel from the left edge; it becomes pixels only when the rectangle is written.
  void add(const Node &node, uint64_t x, int level) {
    const double width = static_cast<double>(node.total) * scale;
    // Returning here drops the whole subtree, whose frames would be no wider than this one. With
    // 1180 pixels for the full total, the limit is about one part in 11800 of the fuel.
    if (node.total == 0 || width < kMinWidth)
      return;
    const double left = kSide + static_cast<double>(x) * scale;
    // SVG y grows downwards, so higher levels get smaller values. For a tree two levels deep the
    // height is 112: level 0 starts at 68 and level 2 at 36, just under the header.
    const int y = height - kBottom - (level + 1) * kFrameHeight;
    const std::string fill = level == 0 ? "rgb(200,200,200)" : colour(node.name);
    // The bottom frame's label carries the total; its name stays "all".
    const std::string shown = level == 0 ? "all: " + std::to_string(node.total) + " fuel" : node.name;
    // The short name must stay on the first line and the full name go on the second, because the
    // script shows only the text before the first line break in the details line.
    std::string title = node.name + " — " + std::to_string(node.total) + " fuel (" + percent(node.total, total) +
                        "), self " + std::to_string(node.self) + ", calls " + std::to_string(node.calls);
    if (node.full_name != node.name)
      title += "\n" + node.full_name;
    // The rectangle is one pixel lower than its row, which leaves a gap between levels. The
    // unshortened label is stored too, so that a zoom can show more of it than the text first
    // drawn here.
    frames += "<g class=\"f\" data-x=\"" + std::to_string(x) + "\" data-w=\"" + std::to_string(node.total) +
              "\" data-l=\"" + std::to_string(level) + "\" data-n=\"" + escape_markup(node.name) + "\" data-label=\"" +
              escape_markup(shown) + "\"><title>" + escape_markup(title) + "</title><rect x=\"" + number(left) +
              "\" y=\"" + std::to_string(y) + "\" width=\"" + number(width) + "\" height=\"" +
              std::to_string(kFrameHeight - 1) + "\" fill=\"" + fill + "\" rx=\"2\"/><text x=\"" + number(left + 3) +
              "\" y=\"" + std::to_string(y + kFrameHeight - 4) + "\">" + escape_markup(label(shown, width)) +
              "</text></g>\n";
    // Callees stand side by side from the caller's left edge. The offset advances even past a
    // child too narrow to draw, so later siblings keep their true place. Whatever the children do
    // not cover at the right is the node's own fuel.
    uint64_t child_x = x;
    for (const Node &child : node.children) {
      add(child, child_x, level + 1);
      child_x += child.total;
    }
  }
};

constexpr const char *kScript = R"js(
(function () {
  var svg = document.documentElement, NS = 'http://www.w3.org/2000/svg';
  var W = +svg.getAttribute('data-width'), SIDE = +svg.getAttribute('data-side'), CW = 7;
  var frames = Array.prototype.slice.call(document.querySelectorAll('g.f'));
  var details = document.getElementById('details'), matched = document.getElementById('matched');
  function num(g, k) { return +g.getAttribute('data-' + k); }
  function fit(name, w) {
    var n = w < 3 * CW ? 0 : Math.floor(w / CW);
    return name.length <= n ? name : (n < 3 ? '' : name.substring(0, n - 2) + '..');
  }
  function zoom(target) {
    var x0 = num(target, 'x'), w0 = num(target, 'w'), l0 = num(target, 'l'), scale = (W - 2 * SIDE) / w0;
    frames.forEach(function (g) {
      var x = num(g, 'x'), w = num(g, 'w'), l = num(g, 'l'), r = g.querySelector('rect'), t = g.querySelector('text');
      var inside = l >= l0 && x >= x0 && x + w <= x0 + w0, below = l < l0 && x <= x0 && x + w >= x0 + w0;
      if (!inside && !below) { g.style.display = 'none'; return; }
      g.style.display = '';
      var left = inside ? SIDE + (x - x0) * scale : SIDE, width = inside ? w * scale : W - 2 * SIDE;
      r.setAttribute('x', left.toFixed(2)); r.setAttribute('width', width.toFixed(2));
      r.style.opacity = below && l > 0 ? 0.6 : '';
      t.setAttribute('x', (left + 3).toFixed(2)); t.textContent = fit(g.getAttribute('data-label'), width);
    });
  }
  function search() {
    var term = window.prompt('Mark the frames whose names match (a regular expression):', '');
    if (term === null) return;
    var re, total = num(frames[0], 'w'), hit = 0, ranges = [];
    try { re = new RegExp(term); } catch (e) { matched.textContent = 'not a regular expression'; return; }
    frames.forEach(function (g) {
      var r = g.querySelector('rect'), yes = term !== '' && re.test(g.getAttribute('data-n'));
      if (!r.hasAttribute('data-fill')) r.setAttribute('data-fill', r.getAttribute('fill'));
      r.setAttribute('fill', yes ? 'rgb(230,0,230)' : r.getAttribute('data-fill'));
      if (yes) ranges.push([num(g, 'x'), num(g, 'x') + num(g, 'w')]);
    });
    // Nested matches count once.
    ranges.sort(function (a, b) { return a[0] - b[0] || b[1] - a[1]; });
    var end = -1;
    ranges.forEach(function (r) {
      if (r[1] > end) { hit += r[1] - Math.max(r[0], end); end = r[1]; }
    });
    matched.textContent = term === '' ? '' : 'matched ' + (100 * hit / total).toFixed(2) + '% of the fuel';
  }
  frames.forEach(function (g) {
    g.addEventListener('click', function () { zoom(num(g, 'l') === 0 ? frames[0] : g); });
    g.addEventListener('mouseover', function () {
      details.textContent = g.querySelector('title').textContent.split('\n')[0];
    });
    g.addEventListener('mouseout', function () { details.textContent = ' '; });
  });
  document.getElementById('search').addEventListener('click', search);
  document.getElementById('reset').addEventListener('click', function () { zoom(frames[0]); });
  window.addEventListener('keydown', function (e) {
    if ((e.ctrlKey || e.metaKey) && e.key === 'f') { e.preventDefault(); search(); }
    if (e.key === 'Escape') zoom(frames[0]);
  });
  var wanted = /^#zoom=(.+)$/.exec(window.location.hash);
  if (wanted) {
    var name = decodeURIComponent(wanted[1]);
    var target = frames.filter(function (g) { return g.getAttribute('data-n') === name; })[0];
    if (target) zoom(target);
  }
  svg.setAttribute('data-ready', frames.length);
})();
)js";

} // namespace

std::string flame_graph_svg(const Tree &tree, const std::string &title) {
  // A copy, because the tree is const and the bottom frame gets a name of its own. The full name
  // is set to the same text so that its tooltip has no second line.
  Node root = tree.root;
  root.name = "all";
  root.full_name = "all";
  root.calls = 1;
  const int height = kTop + static_cast<int>(depth_of(root) + 1) * kFrameHeight + kBottom;
  // The drawable width is the full width less both side margins, 1180 pixels, shared over the
  // total fuel. A zero total gives scale 0 to avoid dividing by it.
  Layout layout{tree.total, tree.total == 0 ? 0.0 : static_cast<double>(kWidth - 2 * kSide) / tree.total, height, {}};
  layout.add(root, 0, 0);
  const std::string w = std::to_string(kWidth), h = std::to_string(height);
  // The width and side margin are repeated as data attributes because the script reads them from
  // there. The ids and the class of the frames are also looked up by the script, so renaming one
  // means changing both.
  std::string svg = "<?xml version=\"1.0\" standalone=\"no\"?>\n"
                    "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" +
                    w + "\" height=\"" + h + "\" viewBox=\"0 0 " + w + " " + h + "\" data-width=\"" + w +
                    "\" data-side=\"" + std::to_string(kSide) +
                    "\">\n"
                    "<style>text { font: 12px monospace; fill: #000; } g.f { cursor: pointer; } "
                    "g.f:hover rect { stroke: #000; stroke-width: 0.5; } #title { font-size: 16px; } "
                    ".button { fill: #335; cursor: pointer; }</style>\n"
                    "<rect width=\"100%\" height=\"100%\" fill=\"rgb(250,248,240)\"/>\n"
                    "<text id=\"title\" x=\"" +
                    std::to_string(kWidth / 2) + "\" y=\"22\" text-anchor=\"middle\">" + escape_markup(title) +
                    "</text>\n"
                    "<text id=\"reset\" class=\"button\" x=\"" +
                    std::to_string(kSide) +
                    "\" y=\"22\">Reset zoom</text>\n"
                    "<text id=\"search\" class=\"button\" x=\"" +
                    std::to_string(kWidth - kSide) +
                    "\" y=\"22\" text-anchor=\"end\">Search</text>\n"
                    "<text id=\"matched\" x=\"" +
                    std::to_string(kWidth - kSide) + "\" y=\"" + std::to_string(height - 8) +
                    "\" text-anchor=\"end\"></text>\n"
                    "<text id=\"details\" x=\"" +
                    std::to_string(kSide) + "\" y=\"" + std::to_string(height - 8) + "\"> </text>\n";
  svg += layout.frames;
  // The script stands after the frames because it collects them as soon as it runs. CDATA lets it
  // use < and && unescaped in XML, so the script text must never contain the sequence that closes
  // such a section.
  svg += "<script type=\"text/ecmascript\"><![CDATA[" + std::string(kScript) + "]]></script>\n</svg>\n";
  return svg;
}

} // namespace zun_tool::profile
