#include "Dicom/DicomNestingDepth.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcistrma.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcobject.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Vexaluma::Dicom {

namespace {

// The code of the conditions that refuse data nested too deep.
constexpr unsigned short tooDeepCode = 0x0F03;

} // namespace

OFCondition nestingTooDeep()
{
	std::string const text =
		fmt::format("Sequences are nested deeper than {} levels, deeper than any real object; the data is refused",
			maxSequenceDepth);
	return makeOFCondition(OFM_dcmdata, tooDeepCode, OF_error, text.c_str());
}

namespace {

// The next object in `container` after `last` (the first for null), from the list the reader built. The toolkit's own
// function is called, not the container's override: a sequence that keeps its items encoded until something needs
// them (see HeldSequence) would parse them all here, and its list stays empty while it keeps them, so the sequence
// counts as the one level its items were counted below when they were kept.
DcmObject* nextBuilt(DcmObject& container, DcmObject const* last)
{
	switch (container.ident())
	{
		case EVR_SQ:
		case EVR_fileFormat:
			return static_cast<DcmSequenceOfItems&>(container).DcmSequenceOfItems::nextInContainer(last);
		case EVR_item:
		case EVR_dirRecord:
		case EVR_metainfo:
		case EVR_dataset:
			return static_cast<DcmItem&>(container).DcmItem::nextInContainer(last);
		default:
			return container.nextInContainer(last);
	}
}

} // namespace

std::size_t builtSequenceDepth(DcmObject& object)
{
	// Each frame is a container and the last object of it visited: the toolkit's lists keep their place, so the next
	// object of a container is found at once.
	struct Frame
	{
		DcmObject* container;
		DcmObject* last;
		std::size_t depth; ///< of the sequences the container is in, itself included
	};
	std::vector<Frame> frames{{&object, nullptr, 0}};
	std::size_t deepest = 0;
	while (!frames.empty())
	{
		Frame& frame = frames.back();
		DcmObject* const next = nextBuilt(*frame.container, frame.last);
		if (!next)
		{
			frames.pop_back();
			continue;
		}
		frame.last = next;
		std::size_t const depth = frame.depth;
		DcmEVR const kind = next->ident();
		if (kind == EVR_SQ)
		{
			deepest = std::max(deepest, depth + 1);
			frames.push_back({next, nullptr, depth + 1});
		}
		else if (kind == EVR_item || kind == EVR_dirRecord || kind == EVR_metainfo || kind == EVR_dataset ||
			kind == EVR_fileFormat || kind == EVR_dicomDir)
			frames.push_back({next, nullptr, depth});
	}
	return deepest;
}

OFCondition checkBuiltDepth(DcmObject& object, std::size_t levelsAbove)
{
	return levelsAbove + builtSequenceDepth(object) > maxSequenceDepth ? nestingTooDeep() : OFCondition(EC_Normal);
}


namespace {

/// Reads share the setting of UN content; a re-read that switches it takes it alone. A re-read that waits holds
/// off reads that have not begun, so a folder of many reads cannot keep it waiting. A thread that holds it already
/// (a re-read reads through the same functions) does not take it again.
class UnknownContentSetting
{
public:
	static UnknownContentSetting& instance()
	{
		static UnknownContentSetting setting;
		return setting;
	}

	bool lockShared()
	{
		if (t_held > 0)
		{
			++t_held;
			return false;
		}
		std::unique_lock<std::mutex> lock(m_mutex);
		m_changed.wait(lock, [&] { return free(!m_switching && m_waiting == 0, false); });
		++m_readers;
		t_held = 1;
		return true;
	}
	void unlockShared(bool held)
	{
		--t_held;
		if (!held)
			return;
		std::lock_guard<std::mutex> lock(m_mutex);
		if (--m_readers == 0)
			m_changed.notify_all();
	}
	/// Whether this thread holds the setting, either way.
	static bool heldHere() { return t_held > 0; }

	void lock()
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		++m_waiting;
		m_changed.wait(lock, [&] { return free(!m_switching && m_readers == 0, true); });
		--m_waiting;
		m_switching = true;
		++t_held;
	}
	void unlock()
	{
		--t_held;
		std::lock_guard<std::mutex> lock(m_mutex);
		m_switching = false;
		m_changed.notify_all();
	}

	void setObserver(std::function<void(bool)> observer)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_observer = std::move(observer);
	}

private:
	/// `isFree`, told to the observer when it is not.
	bool free(bool isFree, bool reRead) const
	{
		if (!isFree && m_observer)
			m_observer(reRead);
		return isFree;
	}

	std::mutex m_mutex;
	std::condition_variable m_changed;
	std::function<void(bool)> m_observer;
	std::size_t m_readers = 0;
	std::size_t m_waiting = 0;
	bool m_switching = false;
	static thread_local std::size_t t_held;
};

thread_local std::size_t UnknownContentSetting::t_held = 0;

} // namespace

SteadyUnknownContent::SteadyUnknownContent()
	: m_held(UnknownContentSetting::instance().lockShared())
{}

SteadyUnknownContent::~SteadyUnknownContent()
{
	UnknownContentSetting::instance().unlockShared(m_held);
}

void setUnknownContentWaitObserver(std::function<void(bool reRead)> observer)
{
	UnknownContentSetting::instance().setObserver(std::move(observer));
}

bool readWithoutCp246(std::function<void()> const& read)
{
	// A thread that holds the setting already would wait for itself.
	if (UnknownContentSetting::heldHere())
		return false;
	UnknownContentSetting& setting = UnknownContentSetting::instance();
	setting.lock();
	struct Unlock
	{
		UnknownContentSetting& setting;
		~Unlock()
		{
			dcmEnableCP246Support.set(OFTrue);
			setting.unlock();
		}
	};
	if (!dcmEnableCP246Support.get())
	{
		setting.unlock();
		return false;
	}
	Unlock const unlock{setting};
	dcmEnableCP246Support.set(OFFalse);
	read();
	return true;
}

E_TransferSyntax metaTransferSyntax(DcmInputStream& stream, std::uint64_t& datasetStart)
{
	DcmMetaInfo meta;
	meta.transferInit();
	OFCondition const condition = meta.read(stream, EXS_Unknown, EGL_noChange, 4096);
	meta.transferEnd();
	datasetStart = std::uint64_t(std::max<offile_off_t>(stream.tell(), 0));
	if (condition.bad())
		return EXS_Unknown;
	// The toolkit takes the first Transfer Syntax UID it finds, looking into sequences too.
	DcmStack stack;
	if (meta.search(DCM_TransferSyntaxUID, stack).bad() || stack.top()->ident() != EVR_UI)
		return EXS_Unknown;
	char* uid = nullptr;
	if (static_cast<DcmElement*>(stack.top())->getString(uid).bad() || !uid)
		return EXS_Unknown;
	return DcmXfer(uid).getXfer();
}

std::string openFilePath(int fd)
{
	return "/proc/self/fd/" + std::to_string(fd);
}

} // namespace Vexaluma::Dicom
