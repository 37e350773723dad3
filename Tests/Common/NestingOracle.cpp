#include "Common/NestingOracle.h"

#include <Dicom/DicomNestingDepth.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace Vexaluma::Test {

std::size_t sequenceDepth(DcmItem& item)
{
	// Each frame is a container and the last object of it visited; the toolkit's lists keep their place, so the
	// next object of a container is found at once.
	struct Frame
	{
		DcmObject* container;
		DcmObject* last;
		std::size_t depth; ///< of the sequences the container is in, itself included
	};
	std::vector<Frame> frames{{&item, nullptr, 0}};
	std::size_t deepest = 0;
	while (!frames.empty())
	{
		Frame& frame = frames.back();
		DcmObject* const next = frame.container->nextInContainer(frame.last);
		if (!next)
		{
			frames.pop_back();
			continue;
		}
		frame.last = next;
		std::size_t const depth = frame.depth;
		if (next->ident() == EVR_SQ)
		{
			deepest = std::max(deepest, depth + 1);
			frames.push_back({next, nullptr, depth + 1});
		}
		else if (next->ident() == EVR_item || next->ident() == EVR_dirRecord)
			frames.push_back({next, nullptr, depth});
	}
	return deepest;
}

namespace {

// One thread with a large stack, started on first use, that runs the work handed to it one piece at a time: a
// fuzzer hands it every input, and a thread of a gigabyte's stack started for each would cost more than the read.
class LargeStackThread
{
public:
	explicit LargeStackThread(std::size_t stackBytes)
	{
		pthread_attr_t attributes;
		pthread_attr_init(&attributes);
		pthread_attr_setstacksize(&attributes, stackBytes);
		int const started = pthread_create(
			&m_thread, &attributes,
			[](void* self) -> void* {
				static_cast<LargeStackThread*>(self)->serve();
				return nullptr;
			},
			this);
		pthread_attr_destroy(&attributes);
		if (started != 0)
			throw std::runtime_error("no thread with a large stack could be started");
	}

	void run(std::function<void()> const& work)
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		m_changed.wait(lock, [&] { return m_work == nullptr; });
		m_work = &work;
		m_done = false;
		m_changed.notify_all();
		m_changed.wait(lock, [&] { return m_done; });
		m_work = nullptr;
		m_changed.notify_all();
	}

private:
	[[noreturn]] void serve()
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		for (;;)
		{
			m_changed.wait(lock, [&] { return m_work != nullptr && !m_done; });
			lock.unlock();
			(*m_work)();
			lock.lock();
			m_done = true;
			m_changed.notify_all();
		}
	}

	pthread_t m_thread{};
	std::mutex m_mutex;
	std::condition_variable m_changed;
	std::function<void()> const* m_work = nullptr;
	bool m_done = false;
};

} // namespace

void onLargeStack(std::function<void()> const& work)
{
	// Never ends: the process's exit does not wait for it.
	static auto* const thread = new LargeStackThread(std::size_t(1) << 30);
	thread->run(work);
}

namespace {

ToolkitRead readOnThisThread(void const* data, std::size_t size)
{
	// As this plug-in sets the toolkit up: UN of defined length is read again with its dictionary's VR.
	dcmEnableUnknownVRConversion.set(OFTrue);
	ToolkitRead result;
	auto file = std::make_unique<DcmFileFormat>();
	DcmInputBufferStream stream;
	stream.setBuffer(data, offile_off_t(size));
	stream.setEos();
	file->setReadMode(ERM_autoDetect);
	file->transferInit();
	file->read(stream, EXS_Unknown, EGL_noChange, 4096);
	file->transferEnd();
	if (DcmMetaInfo* meta = file->getMetaInfo())
		result.metaDepth = sequenceDepth(*meta);
	if (DcmDataset* dataset = file->getDataset())
		result.datasetDepth = sequenceDepth(*dataset);
	return result;
}

} // namespace

ToolkitRead toolkitRead(void const* data, std::size_t size, bool cp246)
{
	ToolkitRead result;
	auto const read = [&] { onLargeStack([&] { result = readOnThisThread(data, size); }); };
	if (cp246)
		read();
	else
		Dicom::readWithoutCp246(read);
	return result;
}

std::size_t toolkitDepth(void const* data, std::size_t size)
{
	std::size_t const on = toolkitRead(data, size, true).depth();
	std::size_t const off = toolkitRead(data, size, false).depth();
	return on > off ? on : off;
}

std::size_t toolkitMetaDepth(void const* data, std::size_t size)
{
	std::size_t depth = 0;
	onLargeStack([&] {
		auto meta = std::make_unique<DcmMetaInfo>();
		DcmInputBufferStream stream;
		stream.setBuffer(data, offile_off_t(size));
		stream.setEos();
		dcmEnableUnknownVRConversion.set(OFTrue);
		meta->transferInit();
		meta->read(stream, EXS_Unknown, EGL_noChange, 4096);
		meta->transferEnd();
		depth = sequenceDepth(*meta);
	});
	return depth;
}

} // namespace Vexaluma::Test
