// CNMessageBase: fields, and the text form
//   <m g="22" t="242"><n i="1" id="3">7</n><s i="4" id="4">text</s>
//    <o i="7" id="7"><m ...>...</m></o><l i="5" id="8"><m ...>...</m>...</l></m>
// Texts are percent-encoded (every byte outside [A-Za-z0-9 _./:,=+@-] becomes %XX).
#include "msgfw/CNMessageBase.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Keeps letters, digits and the listed punctuation and turns each other byte into '%' and two
// uppercase hex digits: ';' (0x3B) becomes "%3B". '%' itself is escaped, which lets decode take
// each '%' as the start of an escape.
std::string encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // strchr also matches the terminating zero of its string, so without the c != 0 test a zero
    // byte would pass as plain.
    const bool plain = c != 0 && std::strchr(" _./:,=+@-", static_cast<char>(c)) != nullptr;
    if (std::isalnum(c) || plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool decode(const std::string& s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // An escape needs two characters after the '%': "%4" fails here, while "%41" passes and gives
    // 'A' (4 * 16 + 1 = 65).
    if (i + 2 >= s.size()) return false;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

}  // namespace

// Recursive-descent reader of the text form; every malformed input is a clean failure.
class CNMessageParser {
 public:
  explicit CNMessageParser(const std::string& text) : m_s(text) {}

  // Parses one record into `msg` (group and type must match when `check` is set).
  bool record(CNMessageBase& msg, bool check, int depth) {
    // Bounds the recursion, so deeply nested input fails instead of exhausting the stack; the
    // outermost record has depth 0, which allows 33 levels.
    if (depth > 32) return false;
    skipSpace();
    std::string tag;
    std::map<std::string, std::string> attrs;
    if (!openTag(tag, attrs) || tag != "m") return false;
    long long g, t;
    if (!number(attrs["g"], g) || !number(attrs["t"], t)) return false;
    if (check && (g != msg.m_group || t != msg.m_type)) return false;
    msg.m_group = static_cast<int>(g);
    msg.m_type = static_cast<int>(t);
    msg.m_fields.clear();
    for (;;) {
      skipSpace();
      // closeTag moves the position only on a match, so it can be tried first and, when it fails,
      // the same spot is read as a field.
      if (closeTag("m")) return true;
      if (!openTag(tag, attrs)) return false;
      long long index, id;
      if (!number(attrs["i"], index) || !number(attrs["id"], id)) return false;
      CNMessageBase::Field f;
      f.index = static_cast<int>(index);
      if (tag == "n" || tag == "s") {
        std::string body;
        if (!textUntil('<', body) || !closeTag(tag)) return false;
        if (tag == "n") {
          f.kind = CNMessageBase::Field::NUMBER;
          long long v;
          if (!number(body, v)) return false;
          f.number = v;
        } else {
          f.kind = CNMessageBase::Field::TEXT;
          if (!decode(body, f.text)) return false;
        }
      } else if (tag == "o" || tag == "l") {
        f.kind = tag == "o" ? CNMessageBase::Field::OBJECT : CNMessageBase::Field::LIST;
        for (;;) {
          skipSpace();
          if (closeTag(tag)) break;
          // The child starts as (0, 0) because its group and type come from the text; passing
          // check as false lets record overwrite them.
          auto child = std::make_shared<CNMessageBase>(0, 0);
          if (!record(*child, false, depth + 1)) return false;
          f.objects.push_back(child);
        }
        // A list may be empty, but an object field must hold exactly one record, the one getobject
        // returns.
        if (f.kind == CNMessageBase::Field::OBJECT && f.objects.size() != 1) return false;
      } else {
        return false;
      }
      // Fields are stored by id, so when the text repeats an id the last field replaces the
      // earlier one.
      msg.m_fields[static_cast<int>(id)] = f;
    }
  }

  bool atEnd() {
    skipSpace();
    return m_pos == m_s.size();
  }

 private:
  void skipSpace() {
    while (m_pos < m_s.size() && std::isspace(static_cast<unsigned char>(m_s[m_pos]))) ++m_pos;
  }
  bool textUntil(char stop, std::string& out) {
    size_t end = m_s.find(stop, m_pos);
    if (end == std::string::npos) return false;
    out = m_s.substr(m_pos, end - m_pos);
    m_pos = end;
    return true;
  }
  // Reads an opening tag with its attributes and moves past the '>'; a closing tag is refused. In
  // m g="22" the key g lies between the space at 1 and the '=' at 3, and the value 22 ends at the
  // quote at 7. The next space is sought from that quote, so a space inside a value does not split
  // it.
  bool openTag(std::string& tag, std::map<std::string, std::string>& attrs) {
    attrs.clear();
    if (m_pos + 1 >= m_s.size() || m_s[m_pos] != '<' || m_s[m_pos + 1] == '/') return false;
    size_t end = m_s.find('>', m_pos);
    if (end == std::string::npos) return false;
    std::string inner = m_s.substr(m_pos + 1, end - m_pos - 1);
    m_pos = end + 1;
    size_t sp = inner.find(' ');
    tag = inner.substr(0, sp);
    while (sp != std::string::npos) {
      size_t eq = inner.find("=\"", sp);
      if (eq == std::string::npos) return false;
      size_t close = inner.find('"', eq + 2);
      if (close == std::string::npos) return false;
      std::string key = inner.substr(sp + 1, eq - sp - 1);
      attrs[key] = inner.substr(eq + 2, close - eq - 2);
      sp = inner.find(' ', close);
    }
    return !tag.empty();
  }
  bool closeTag(const std::string& tag) {
    std::string want = "</" + tag + ">";
    if (m_s.compare(m_pos, want.size(), want) != 0) return false;
    m_pos += want.size();
    return true;
  }
  static bool number(const std::string& s, long long& out) {
    if (s.empty()) return false;
    // strtoll sets errno only on failure, so it is cleared first for the test below to catch a
    // value out of range; the check of *end refuses trailing characters, as in "12x".
    errno = 0;
    char* end = nullptr;
    out = std::strtoll(s.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
  }

  const std::string& m_s;  // the text
  size_t m_pos = 0;        // read position
};

int CNMessageBase::unserialize(const std::string& text) {
  CNMessageParser parser(text);
  // record stops right after its closing tag, so atEnd is needed to refuse anything but white
  // space behind it. Fields read before a failure are dropped.
  if (!parser.record(*this, true, 0) || !parser.atEnd()) {
    m_fields.clear();
    return EINVAL;
  }
  return 0;
}

int CNMessageBase::serialize(std::string& text, bool pretty) const {
  text.clear();
  write(text, pretty, 0);
  return 0;
}

void CNMessageBase::write(std::string& out, bool pretty, int depth) const {
  // Line breaks go only in front of field tags, never inside a number or text, so the reader skips
  // them as white space and both forms parse alike. Fields at depth 0 are indented by 2 spaces, at
  // depth 1 by 4.
  const std::string pad = pretty ? "\n" + std::string(2 * depth + 2, ' ') : "";
  out += "<m g=\"" + std::to_string(m_group) + "\" t=\"" + std::to_string(m_type) + "\">";
  for (const auto& kv : m_fields) {
    const Field& f = kv.second;
    const std::string attrs =
        " i=\"" + std::to_string(f.index) + "\" id=\"" + std::to_string(kv.first) + "\">";
    out += pad;
    switch (f.kind) {
      case Field::NUMBER:
        out += "<n" + attrs + std::to_string(f.number) + "</n>";
        break;
      case Field::TEXT:
        out += "<s" + attrs + encode(f.text) + "</s>";
        break;
      case Field::OBJECT:
      case Field::LIST: {
        const char* tag = f.kind == Field::OBJECT ? "o" : "l";
        out += std::string("<") + tag + attrs;
        for (const auto& child : f.objects) child->write(out, pretty, depth + 1);
        out += std::string("</") + tag + ">";
        break;
      }
    }
  }
  out += "</m>";
}

int64_t CNMessageBase::getint64(int id) const {
  auto it = m_fields.find(id);
  return it != m_fields.end() && it->second.kind == Field::NUMBER ? it->second.number : 0;
}

std::string CNMessageBase::getstring(int id) const {
  auto it = m_fields.find(id);
  return it != m_fields.end() && it->second.kind == Field::TEXT ? it->second.text : "";
}

std::shared_ptr<CNMessageBase> CNMessageBase::getobject(int id) const {
  auto it = m_fields.find(id);
  if (it == m_fields.end() || it->second.kind != Field::OBJECT || it->second.objects.empty()) {
    return nullptr;
  }
  return it->second.objects.front();
}

// The vector is a copy but its pointers are shared with the field: editing a record through it
// changes this message, while adding to or removing from the vector does not.
std::vector<std::shared_ptr<CNMessageBase>> CNMessageBase::getlistobject(int id) const {
  auto it = m_fields.find(id);
  if (it == m_fields.end() || it->second.kind != Field::LIST) return {};
  return it->second.objects;
}

void CNMessageBase::setint64(int index, int id, int64_t value) {
  Field f;
  f.kind = Field::NUMBER;
  f.index = index;
  f.number = value;
  m_fields[id] = f;
}

void CNMessageBase::setstring(int index, int id, const std::string& value) {
  Field f;
  f.kind = Field::TEXT;
  f.index = index;
  f.text = value;
  m_fields[id] = f;
}

// Stores a copy, so later setter calls on `value` do not reach this message. Records nested inside
// `value` stay shared between both, because copying a field copies only their pointers.
void CNMessageBase::setobject(int index, int id, const CNMessageBase& value) {
  Field f;
  f.kind = Field::OBJECT;
  f.index = index;
  f.objects.push_back(std::make_shared<CNMessageBase>(value));
  m_fields[id] = f;
}

void CNMessageBase::setlistobject(int index, int id,
                                  const std::vector<std::shared_ptr<CNMessageBase>>& list) {
  Field f;
  f.kind = Field::LIST;
  f.index = index;
  for (const auto& item : list) {
    if (item) f.objects.push_back(std::make_shared<CNMessageBase>(*item));
  }
  m_fields[id] = f;
}

void CNMessageBase::addlistobject(int index, int id, const CNMessageBase& value) {
  Field& f = m_fields[id];
  // operator[] makes an absent field with kind NUMBER, so an absent field and one of another kind
  // both take this branch and start as an empty list.
  if (f.kind != Field::LIST) {
    f = Field();
    f.kind = Field::LIST;
  }
  f.index = index;
  f.objects.push_back(std::make_shared<CNMessageBase>(value));
}
