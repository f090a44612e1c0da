// The service's answer: its lines, and whether it accepts what was sent.
#include "protocol/Answer.h"

#include "diagnostics/Debug.h"
#include "protocol/Text.h"

int ParseReponse(std::string response, std::vector<std::string>& lines) {
    static const char* kModule = "CZimbler::ParseReponse";
    Debug().Log(3, kModule, "Parsing Response %s", response.c_str());
    if (response.size() > kMaxAnswerBytes) {
        return 0;
    }
    size_t start = 0;
    if (response.empty() || response[0] == '<') {
        Debug().Log(9, kModule, "Response was invalid");
        // A page of markup is readable only through its first script block.
        const size_t p = response.find("<script>");
        if (p == std::string::npos || p == 0) {
            return 0;
        }
        const size_t q = response.find("</script>");
        if (q == std::string::npos || q == 0 || q >= response.size() || q <= p) {
            return 0;
        }
        response.resize(q + 8);
        start = p;
    }
    for (size_t end = response.find('\n', start); end != std::string::npos;
         end = response.find('\n', start)) {
        if (end > start) {
            lines.push_back(response.substr(start, end - start));
        }
        start = end + 1;
    }
    if (start < response.size()) {
        lines.push_back(response.substr(start));
    }
    return lines.empty() ? 0 : 1;
}

// The service's own answer may come wrapped in markup (the "<script>" block), and an "OK" inside
// another word ("TOKEN", "BROKEN", "FAILED ... OK") must not drop a play or empty the cache.
bool IsAccepted(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        if (TrimWhiteSpace(line) == "OK") {
            return true;
        }
    }
    return false;
}

bool IsAcceptedAnswer(const std::string& response, int status) {
    std::vector<std::string> lines;
    return status == 200 && ParseReponse(response, lines) && IsAccepted(lines);
}
