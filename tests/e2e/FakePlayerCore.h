// A fake player core for the test player host: the core with its IWMPEvents connection point, the
// current media item with its attributes, the transport controls and the error queue. Everything
// else answers E_NOTIMPL. Every object aggregates the free-threaded marshaler, as the player's own
// objects can be marshalled to other threads.
#pragma once

#include <ocidl.h>
#include <windows.h>
#include <wmp.h>

#include <map>
#include <string>
#include <vector>

// Reference counting, IMarshal through the free-threaded marshaler, and IDispatch answered with
// E_NOTIMPL, for the fakes below.
class CFakeObject {
  public:
    // Virtual because ReleaseReference deletes through a CFakeObject pointer, and the derived
    // destructors (the error queue, the connection point, the core) must run to release what they
    // hold.
    virtual ~CFakeObject();

  protected:
    // Call from the most derived constructor: aggregates the marshaler into `self`.
    void AggregateMarshaler(IUnknown* self);
    // Answers IMarshal through the aggregated marshaler; every other id gives E_NOINTERFACE.
    HRESULT QueryMarshaler(REFIID iid, void** object);
    // Interlocked, so references taken on other threads through the marshaled objects are counted
    // without a lock; returns the new count.
    ULONG AddReference() { return InterlockedIncrement(&m_refCount); }
    ULONG ReleaseReference();

  private:
    // Starts at 1: an object made with new already holds the creator's reference and needs no
    // AddRef.
    LONG m_refCount = 1;
    // The inner unknown of the free-threaded marshaler. It is null until AggregateMarshaler
    // succeeds.
    IUnknown* m_marshaler = nullptr;
};

// Forwards AddRef and Release to CFakeObject and refuses every IDispatch call. Late-bound callers
// therefore fail, and only vtable calls reach the fakes.
#define FAKE_IUNKNOWN_AND_IDISPATCH                                                           \
    STDMETHODIMP_(ULONG) AddRef() override {                                                  \
        return AddReference();                                                                \
    }                                                                                         \
    STDMETHODIMP_(ULONG) Release() override {                                                 \
        return ReleaseReference();                                                            \
    }                                                                                         \
    STDMETHODIMP GetTypeInfoCount(UINT*) override {                                           \
        return E_NOTIMPL;                                                                     \
    }                                                                                         \
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override {                              \
        return E_NOTIMPL;                                                                     \
    }                                                                                         \
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {             \
        return E_NOTIMPL;                                                                     \
    }                                                                                         \
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) \
        override {                                                                            \
        return E_NOTIMPL;                                                                     \
    }

// An item of the playlist: its attributes by name ("SourceURL", "Author", "Duration", ...).
class CFakeMedia : public IWMPMedia, public CFakeObject {
  public:
    // Takes the attribute map by value and moves it in, so the caller's map is left untouched once
    // passed as a copy.
    explicit CFakeMedia(std::map<std::wstring, std::wstring> attributes);
    // Answers IUnknown, IDispatch and IWMPMedia with this object, and IMarshal through the
    // marshaler.
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
    FAKE_IUNKNOWN_AND_IDISPATCH

    STDMETHODIMP get_isIdentical(IWMPMedia*, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP get_sourceURL(BSTR* url) override;
    STDMETHODIMP get_name(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_name(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP get_imageSourceWidth(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP get_imageSourceHeight(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP get_markerCount(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP getMarkerTime(LONG, double*) override { return E_NOTIMPL; }
    STDMETHODIMP getMarkerName(LONG, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_duration(double* seconds) override;
    STDMETHODIMP get_durationString(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_attributeCount(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP getAttributeName(LONG, BSTR*) override { return E_NOTIMPL; }
    // A missing attribute is not an error: it gives S_OK with a null BSTR.
    STDMETHODIMP getItemInfo(BSTR name, BSTR* value) override;
    STDMETHODIMP setItemInfo(BSTR, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP getItemInfoByAtom(LONG, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP isMemberOf(IWMPPlaylist*, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP isReadOnlyItem(BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }

  private:
    // Keyed by exact name, as the map compares wide strings case by case, so "author" does not
    // find "Author".
    std::map<std::wstring, std::wstring> m_attributes;
};

// Transport controls whose only answer is the playback position; every command gives E_NOTIMPL.
class CFakeControls : public IWMPControls, public CFakeObject {
  public:
    CFakeControls();
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
    FAKE_IUNKNOWN_AND_IDISPATCH

    STDMETHODIMP get_isAvailable(BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP play() override { return E_NOTIMPL; }
    STDMETHODIMP stop() override { return E_NOTIMPL; }
    STDMETHODIMP pause() override { return E_NOTIMPL; }
    STDMETHODIMP fastForward() override { return E_NOTIMPL; }
    STDMETHODIMP fastReverse() override { return E_NOTIMPL; }
    STDMETHODIMP get_currentPosition(double* seconds) override;
    STDMETHODIMP put_currentPosition(double) override { return E_NOTIMPL; }
    STDMETHODIMP get_currentPositionString(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP next() override { return E_NOTIMPL; }
    STDMETHODIMP previous() override { return E_NOTIMPL; }
    STDMETHODIMP currentItem(IWMPMedia**) override { return E_NOTIMPL; }
    STDMETHODIMP put_currentItem(IWMPMedia*) override { return E_NOTIMPL; }
    STDMETHODIMP get_currentMarker(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP put_currentMarker(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP playItem(IWMPMedia*) override { return E_NOTIMPL; }

    // Public, so the host can set the position directly. It is in seconds, starts at 0, and
    // get_currentPosition reports it unchanged.
    double m_position = 0;
};

class CFakeErrorItem : public IWMPErrorItem, public CFakeObject {
  public:
    explicit CFakeErrorItem(LONG code);
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
    FAKE_IUNKNOWN_AND_IDISPATCH

    STDMETHODIMP get_errorCode(LONG* code) override;
    STDMETHODIMP get_errorDescription(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_errorContext(VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP get_remedy(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP get_customUrl(BSTR*) override { return E_NOTIMPL; }

  private:
    // Fixed at construction; get_errorCode reports it.
    LONG m_code;
};

class CFakeErrorQueue : public IWMPError, public CFakeObject {
  public:
    CFakeErrorQueue();
    // Releases the queue's reference on every item still queued.
    ~CFakeErrorQueue() override;
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
    FAKE_IUNKNOWN_AND_IDISPATCH

    STDMETHODIMP clearErrorQueue() override;
    STDMETHODIMP get_errorCount(LONG* count) override;
    STDMETHODIMP get_Item(LONG index, IWMPErrorItem** item) override;
    STDMETHODIMP webHelp() override { return E_NOTIMPL; }

    // Appends an item with one reference owned by the queue; CFakeCore::FireError calls it before
    // firing Error.
    void Add(LONG code);

  private:
    // In the order added, which is the index order of get_Item; each entry holds one reference.
    std::vector<CFakeErrorItem*> m_items;
};

class CFakeCore;

// The core's source of IWMPEvents: any number of sinks, cookies from 1.
class CFakeConnectionPoint : public IConnectionPoint, public CFakeObject {
  public:
    // The core is kept by plain reference and is not counted, which avoids a cycle with the core's
    // counted reference on this point.
    explicit CFakeConnectionPoint(CFakeCore& core);
    ~CFakeConnectionPoint() override;
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
    // No IDispatch members here, unlike the macro, because IConnectionPoint derives only from
    // IUnknown.
    STDMETHODIMP_(ULONG) AddRef() override { return AddReference(); }
    STDMETHODIMP_(ULONG) Release() override { return ReleaseReference(); }

    STDMETHODIMP GetConnectionInterface(IID* iid) override;
    STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** container) override;
    STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override;
    STDMETHODIMP Unadvise(DWORD cookie) override;
    STDMETHODIMP EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

    // The sinks advised now, each with a reference the caller releases.
    std::vector<IWMPEvents*> Sinks();
    size_t SinkCount() const { return m_sinks.size(); }
    // Drops the sinks without telling them (the core is going away).
    void Clear();

  private:
    CFakeCore& m_core;
    // Cookie to sink. Each sink holds the reference taken by QueryInterface in Advise.
    std::map<DWORD, IWMPEvents*> m_sinks;
    // The cookie given to the next successful Advise. It only grows, so cookie 0 never names a
    // sink.
    DWORD m_nextCookie = 1;
};

// Serves the player core and its connection point container from one object. Both interfaces share
// CFakeObject's single reference count.
class CFakeCore : public IWMPCore, public IConnectionPointContainer, public CFakeObject {
  public:
    CFakeCore();
    ~CFakeCore() override;
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
    FAKE_IUNKNOWN_AND_IDISPATCH

    // IWMPCore.
    STDMETHODIMP close() override { return E_NOTIMPL; }
    STDMETHODIMP get_URL(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_URL(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP get_openState(WMPOpenState*) override { return E_NOTIMPL; }
    STDMETHODIMP get_playState(WMPPlayState* state) override;
    STDMETHODIMP get_controls(IWMPControls** controls) override;
    STDMETHODIMP get_settings(IWMPSettings**) override { return E_NOTIMPL; }
    STDMETHODIMP get_currentMedia(IWMPMedia** media) override;
    STDMETHODIMP put_currentMedia(IWMPMedia*) override { return E_NOTIMPL; }
    STDMETHODIMP get_mediaCollection(IWMPMediaCollection**) override { return E_NOTIMPL; }
    STDMETHODIMP get_playlistCollection(IWMPPlaylistCollection**) override { return E_NOTIMPL; }
    STDMETHODIMP get_versionInfo(BSTR* version) override;
    STDMETHODIMP launchURL(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP get_network(IWMPNetwork**) override { return E_NOTIMPL; }
    STDMETHODIMP get_currentPlaylist(IWMPPlaylist**) override { return E_NOTIMPL; }
    STDMETHODIMP put_currentPlaylist(IWMPPlaylist*) override { return E_NOTIMPL; }
    STDMETHODIMP get_cdromCollection(IWMPCdromCollection**) override { return E_NOTIMPL; }
    STDMETHODIMP get_closedCaption(IWMPClosedCaption**) override { return E_NOTIMPL; }
    STDMETHODIMP get_isOnline(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP get_Error(IWMPError** queue) override;
    STDMETHODIMP get_status(BSTR*) override { return E_NOTIMPL; }

    // IConnectionPointContainer.
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** point) override;

    // What the host's script changes, and the events it fires.
    void SetMedia(CFakeMedia* media);  // takes over the reference; null for no item
    void FirePlayStateChange(WMPPlayState state);
    // Fires Error, after adding an item with `code` to the error queue when `add` is set, or
    // after emptying the queue when it is not.
    void FireError(bool add, LONG code);
    // The number of sinks now advised on the core's only connection point.
    size_t SinkCount() const { return m_connectionPoint->SinkCount(); }

  private:
    // Starts stopped; FirePlayStateChange is the only setter.
    WMPPlayState m_playState = wmppsStopped;
    // Null means no item, so get_currentMedia gives S_FALSE with a null pointer until SetMedia
    // hands one in.
    CFakeMedia* m_media = nullptr;
    // This and the two members below are created in the constructor, each with one reference that
    // the destructor gives back.
    CFakeControls* m_controls;
    CFakeErrorQueue* m_errors;
    CFakeConnectionPoint* m_connectionPoint;
};
