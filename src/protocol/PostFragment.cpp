// CSubmission::GetPostFragment: the six form fields of a record under its entry number.
#include <cstdio>

#include "core/Submission.h"
#include "protocol/RequestEncoding.h"

std::string CSubmission::GetPostFragment(int entry) const {
    const struct {
        char key;
        std::string value;
    } fields[] = {
        {'a', GetArtist()},  {'t', GetTitle()},  {'b', GetAlbum()},
        {'m', GetTrackId()}, {'l', GetLength()}, {'i', GetPlayedAt()},
    };
    std::string fragment;
    for (const auto& field : fields) {
        char head[32];
        // For entry 3 and key a the head is "&a[3]=", and any int fits the 32-byte buffer; an
        // empty field still sends its head with nothing after it.
        std::snprintf(head, sizeof(head), "&%c[%d]=", field.key, entry);
        fragment += head;
        fragment += EncodeField(field.value);
    }
    return fragment;
}
