// The fake player core of the test player host.
#include "FakePlayerCore.h"

#include <olectl.h>

#include <cstdlib>

namespace {

// Copies the whole string, embedded nulls included, into a new BSTR that the caller owns and
// frees. A null `out` gives E_POINTER, and a failed allocation gives E_OUTOFMEMORY.
HRESULT CopyText(const std::wstring& text, BSTR* out) {
    if (!out) {
        return E_POINTER;
    }
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

// Hands `object` out with an added reference. A null object writes null and gives S_FALSE, not a
// failure, so get_currentMedia with no item still succeeds.
template <typename Interface>
HRESULT Hand(Interface* object, Interface** out) {
    if (!out) {
        return E_POINTER;
    }
    *out = object;
    if (!object) {
        return S_FALSE;
    }
    object->AddRef();
    return S_OK;
}

}  // namespace

// Releases the marshaler's inner unknown obtained by AggregateMarshaler; it stays null when that
// call failed.
CFakeObject::~CFakeObject() {
    if (m_marshaler) {
        m_marshaler->Release();
    }
}

// `self` becomes the marshaler's outer unknown. If creation fails m_marshaler stays null, and
// QueryMarshaler then refuses IMarshal too.
void CFakeObject::AggregateMarshaler(IUnknown* self) {
    CoCreateFreeThreadedMarshaler(self, &m_marshaler);
}

// Only IMarshal goes to the marshaler. Every other id, and IMarshal when nothing was aggregated,
// nulls the output and gives E_NOINTERFACE.
HRESULT CFakeObject::QueryMarshaler(REFIID iid, void** object) {
    if (m_marshaler && IsEqualIID(iid, IID_IMarshal)) {
        return m_marshaler->QueryInterface(iid, object);
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

// The count starts at 1, so the creator's single Release reaches 0 and deletes. The virtual
// destructor runs the derived destructor. The count after the decrement is returned.
ULONG CFakeObject::ReleaseReference() {
    LONG count = InterlockedDecrement(&m_refCount);
    if (count == 0) {
        delete this;
    }
    return count;
}

// Answers IUnknown and IDispatch through `primary`, `iid` itself, or the marshaler.
#define FAKE_QUERY(primary, Interface)                                     \
    if (!object) {                                                         \
        return E_POINTER;                                                  \
    }                                                                      \
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) || \
        IsEqualIID(iid, __uuidof(Interface))) {                            \
        *object = static_cast<primary*>(this);                             \
        AddRef();                                                          \
        return S_OK;                                                       \
    }                                                                      \
    return QueryMarshaler(iid, object);

CFakeMedia::CFakeMedia(std::map<std::wstring, std::wstring> attributes)
    : m_attributes(std::move(attributes)) {
    AggregateMarshaler(static_cast<IWMPMedia*>(this));
}

STDMETHODIMP CFakeMedia::QueryInterface(REFIID iid, void** object){FAKE_QUERY(IWMPMedia, IWMPMedia)}

STDMETHODIMP CFakeMedia::get_sourceURL(BSTR* url) {
    // operator[] inserts an empty entry when the key is missing, so an item without SourceURL
    // gives an empty BSTR and S_OK.
    return CopyText(m_attributes[L"SourceURL"], url);
}

// A missing or non-numeric Duration reads as an empty string or no digits, and wcstod returns 0.0.
// "12.5" gives 12.5 seconds.
STDMETHODIMP CFakeMedia::get_duration(double* seconds) {
    if (!seconds) {
        return E_POINTER;
    }
    *seconds = wcstod(m_attributes[L"Duration"].c_str(), nullptr);
    return S_OK;
}

STDMETHODIMP CFakeMedia::getItemInfo(BSTR name, BSTR* value) {
    if (!value) {
        return E_POINTER;
    }
    // A null BSTR counts as the empty string, so it looks up the attribute named "".
    auto found = m_attributes.find(name ? name : L"");
    if (found == m_attributes.end()) {
        *value = nullptr;  // an attribute the item does not have
        return S_OK;
    }
    return CopyText(found->second, value);
}

CFakeControls::CFakeControls() {
    AggregateMarshaler(static_cast<IWMPControls*>(this));
}

STDMETHODIMP CFakeControls::QueryInterface(REFIID iid,
                                           void** object){FAKE_QUERY(IWMPControls, IWMPControls)}

STDMETHODIMP CFakeControls::get_currentPosition(double* seconds) {
    if (!seconds) {
        return E_POINTER;
    }
    *seconds = m_position;
    return S_OK;
}

CFakeErrorItem::CFakeErrorItem(LONG code) : m_code(code) {
    AggregateMarshaler(static_cast<IWMPErrorItem*>(this));
}

STDMETHODIMP CFakeErrorItem::QueryInterface(REFIID iid,
                                            void** object){FAKE_QUERY(IWMPErrorItem, IWMPErrorItem)}

STDMETHODIMP CFakeErrorItem::get_errorCode(LONG* code) {
    if (!code) {
        return E_POINTER;
    }
    *code = m_code;
    return S_OK;
}

CFakeErrorQueue::CFakeErrorQueue() {
    AggregateMarshaler(static_cast<IWMPError*>(this));
}

CFakeErrorQueue::~CFakeErrorQueue() {
    clearErrorQueue();
}

STDMETHODIMP CFakeErrorQueue::QueryInterface(REFIID iid,
                                             void** object){FAKE_QUERY(IWMPError, IWMPError)}

STDMETHODIMP CFakeErrorQueue::clearErrorQueue() {
    // Drops only the queue's reference on each item. An item a caller got through get_Item lives
    // until that caller releases it.
    for (CFakeErrorItem* item : m_items) {
        item->Release();
    }
    m_items.clear();
    return S_OK;
}

STDMETHODIMP CFakeErrorQueue::get_errorCount(LONG* count) {
    if (!count) {
        return E_POINTER;
    }
    *count = static_cast<LONG>(m_items.size());
    return S_OK;
}

STDMETHODIMP CFakeErrorQueue::get_Item(LONG index, IWMPErrorItem** item) {
    if (!item) {
        return E_POINTER;
    }
    *item = nullptr;
    // Valid indexes run from 0 to size-1: with two items, index 2 or -1 gives E_INVALIDARG and a
    // null item.
    if (index < 0 || static_cast<size_t>(index) >= m_items.size()) {
        return E_INVALIDARG;
    }
    return Hand<IWMPErrorItem>(m_items[index], item);
}

void CFakeErrorQueue::Add(LONG code) {
    // The new item's initial reference belongs to the queue and is given back by clearErrorQueue.
    m_items.push_back(new CFakeErrorItem(code));
}

CFakeConnectionPoint::CFakeConnectionPoint(CFakeCore& core) : m_core(core) {
    AggregateMarshaler(static_cast<IConnectionPoint*>(this));
}

CFakeConnectionPoint::~CFakeConnectionPoint() {
    Clear();
}

STDMETHODIMP CFakeConnectionPoint::QueryInterface(REFIID iid, void** object) {
    if (!object) {
        return E_POINTER;
    }
    // Answers only IUnknown and IConnectionPoint, not IDispatch as the other fakes do, because
    // IConnectionPoint is not a dispatch interface.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IConnectionPoint)) {
        *object = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    return QueryMarshaler(iid, object);
}

STDMETHODIMP CFakeConnectionPoint::GetConnectionInterface(IID* iid) {
    if (!iid) {
        return E_POINTER;
    }
    *iid = __uuidof(IWMPEvents);
    return S_OK;
}

STDMETHODIMP CFakeConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** out) {
    // Gives out the core with a new reference on it; the point itself holds the core through a
    // plain reference.
    return Hand<IConnectionPointContainer>(&m_core, out);
}

STDMETHODIMP CFakeConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
    if (!sink || !cookie) {
        return E_POINTER;
    }
    *cookie = 0;
    IWMPEvents* events = nullptr;
    // Stores the IWMPEvents pointer from this QueryInterface, not `sink`, and keeps its reference
    // until Unadvise or Clear. A sink without IWMPEvents gets CONNECT_E_CANNOTCONNECT and cookie
    // 0.
    if (FAILED(sink->QueryInterface(__uuidof(IWMPEvents), reinterpret_cast<void**>(&events)))) {
        return CONNECT_E_CANNOTCONNECT;
    }
    *cookie = m_nextCookie++;
    m_sinks[*cookie] = events;
    return S_OK;
}

STDMETHODIMP CFakeConnectionPoint::Unadvise(DWORD cookie) {
    auto found = m_sinks.find(cookie);
    if (found == m_sinks.end()) {
        return CONNECT_E_NOCONNECTION;
    }
    IWMPEvents* sink = found->second;
    // The entry is erased before the Release, so anything the sink's release runs no longer finds
    // it in the map.
    m_sinks.erase(found);
    sink->Release();
    return S_OK;
}

// A snapshot with an added reference on each sink. Firing loops can then call sinks that Unadvise
// themselves without breaking the iteration or losing the object mid-call.
std::vector<IWMPEvents*> CFakeConnectionPoint::Sinks() {
    std::vector<IWMPEvents*> sinks;
    for (auto& entry : m_sinks) {
        entry.second->AddRef();
        sinks.push_back(entry.second);
    }
    return sinks;
}

void CFakeConnectionPoint::Clear() {
    // Moves the sinks out first so m_sinks is empty before any Release runs. The clear() is there
    // because a moved-from map's state is unspecified.
    auto sinks = std::move(m_sinks);
    m_sinks.clear();
    for (auto& entry : sinks) {
        entry.second->Release();
    }
}

// Each child starts with one reference, which the core holds and gives back in its destructor. The
// connection point keeps only a plain reference to the core.
CFakeCore::CFakeCore()
    : m_controls(new CFakeControls),
      m_errors(new CFakeErrorQueue),
      m_connectionPoint(new CFakeConnectionPoint(*this)) {
    AggregateMarshaler(static_cast<IWMPCore*>(this));
}

CFakeCore::~CFakeCore() {
    // Releases the current item. Each child is then released, and a child still held by a caller
    // lives on until that caller releases it.
    SetMedia(nullptr);
    m_connectionPoint->Release();
    m_errors->Release();
    m_controls->Release();
}

STDMETHODIMP CFakeCore::QueryInterface(REFIID iid, void** object) {
    // IConnectionPointContainer is checked before the macro because the macro casts `this` only to
    // IWMPCore. A null `object` falls through to the macro's E_POINTER.
    if (object && IsEqualIID(iid, IID_IConnectionPointContainer)) {
        *object = static_cast<IConnectionPointContainer*>(this);
        AddRef();
        return S_OK;
    }
    FAKE_QUERY(IWMPCore, IWMPCore)
}

STDMETHODIMP CFakeCore::get_playState(WMPPlayState* state) {
    if (!state) {
        return E_POINTER;
    }
    *state = m_playState;
    return S_OK;
}

STDMETHODIMP CFakeCore::get_controls(IWMPControls** controls) {
    return Hand<IWMPControls>(m_controls, controls);
}

STDMETHODIMP CFakeCore::get_currentMedia(IWMPMedia** media) {
    return Hand<IWMPMedia>(m_media, media);
}

STDMETHODIMP CFakeCore::get_versionInfo(BSTR* version) {
    return CopyText(L"10.0.0.3646", version);
}

STDMETHODIMP CFakeCore::get_Error(IWMPError** queue) {
    return Hand<IWMPError>(m_errors, queue);
}

STDMETHODIMP CFakeCore::FindConnectionPoint(REFIID iid, IConnectionPoint** point) {
    if (!point) {
        return E_POINTER;
    }
    *point = nullptr;
    // Only the IWMPEvents source exists. Any other id gives CONNECT_E_NOCONNECTION with a null
    // point.
    if (!IsEqualIID(iid, __uuidof(IWMPEvents))) {
        return CONNECT_E_NOCONNECTION;
    }
    return Hand<IConnectionPoint>(m_connectionPoint, point);
}

// Takes over the caller's reference without adding one and releases the previous item. Passing
// nullptr only releases.
void CFakeCore::SetMedia(CFakeMedia* media) {
    if (m_media) {
        m_media->Release();
    }
    m_media = media;
}

void CFakeCore::FirePlayStateChange(WMPPlayState state) {
    // The state is stored before the sinks are called, so a sink that reads get_playState during
    // PlayStateChange sees the new state.
    m_playState = state;
    for (IWMPEvents* sink : m_connectionPoint->Sinks()) {
        sink->PlayStateChange(state);
        sink->Release();
    }
}

// The queue changes before Error fires, so a sink reading get_Error from inside Error sees the
// added item or the empty queue.
void CFakeCore::FireError(bool add, LONG code) {
    if (add) {
        m_errors->Add(code);
    } else {
        m_errors->clearErrorQueue();
    }
    for (IWMPEvents* sink : m_connectionPoint->Sinks()) {
        sink->Error();
        sink->Release();
    }
}
