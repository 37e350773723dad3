#include "Common/NestingOracle.h"

#include <Dicom/DicomNestingDepth.h>
#include <Dicom/DicomUtils_MemoryStream.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <pthread.h>
#include <zlib.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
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

// The toolkit's input stream over bytes in memory, as the plug-in makes its own but without its bound on the stack:
// the read goes as deep as the toolkit takes it, and values longer than the read length stay in the bytes, so that
// nothing allocates what a value claims.
class UnboundedStream : public DcmInputStream
{
public:
	UnboundedStream(void const* data, offile_off_t size)
		: DcmInputStream(&m_producer)
		, m_data(data)
		, m_size(size)
	{
		m_producer.setBuffer(data, size);
		m_producer.setEos();
	}
	DcmInputStreamFactory* newFactory() const override
	{
		return new Dicom::Utils::MemoryInputStreamFactory(m_data, m_size, tell());
	}

private:
	DcmBufferProducer m_producer;
	void const* m_data;
	offile_off_t m_size;
};

// The transfer syntax the meta information names, as the toolkit's reader of files looks for it.
E_TransferSyntax namedSyntax(DcmMetaInfo& meta)
{
	DcmStack stack;
	char* uid = nullptr;
	if (meta.search(DCM_TransferSyntaxUID, stack).bad() || stack.top()->ident() != EVR_UI ||
		static_cast<DcmElement*>(stack.top())->getString(uid).bad() || !uid)
		return EXS_Unknown;
	return DcmXfer(uid).getXfer();
}

// Inflates what deflate can produce from the bytes at most (about 1032 times their size).
std::string inflated(unsigned char const* data, std::size_t size)
{
	std::string out;
	for (int windowBits : {-MAX_WBITS, MAX_WBITS})
	{
		out.clear();
		z_stream zs{};
		if (inflateInit2(&zs, windowBits) != Z_OK)
			break;
		zs.next_in = const_cast<Bytef*>(data);
		zs.avail_in = uInt(size);
		int status = Z_OK;
		char chunk[1 << 16];
		while (status == Z_OK && out.size() <= 1032 * size + 1024)
		{
			zs.next_out = reinterpret_cast<Bytef*>(chunk);
			zs.avail_out = sizeof chunk;
			status = inflate(&zs, Z_NO_FLUSH);
			out.append(chunk, sizeof chunk - zs.avail_out);
		}
		inflateEnd(&zs);
		if (status == Z_STREAM_END || (status == Z_BUF_ERROR && !out.empty()))
			break;
	}
	return out;
}

// The toolkit's read of a file, meta information and dataset as its file reader reads them. A deflated dataset is
// inflated first, as the plug-in does: the toolkit's own inflating stream reads every value at once.
ToolkitRead readOnThisThread(void const* data, std::size_t size)
{
	// As this plug-in sets the toolkit up: UN of defined length is read again with its dictionary's VR.
	dcmEnableUnknownVRConversion.set(OFTrue);
	ToolkitRead result;
	auto meta = std::make_unique<DcmMetaInfo>();
	auto dataset = std::make_unique<DcmDataset>();
	UnboundedStream stream(data, offile_off_t(size));
	meta->transferInit();
	OFCondition const metaRead = meta->read(stream, EXS_Unknown, EGL_noChange, 4096);
	meta->transferEnd();
	result.metaDepth = sequenceDepth(*meta);
	if (metaRead.bad())
		return result;
	E_TransferSyntax const syntax = namedSyntax(*meta);
	if (DcmXfer(syntax).getStreamCompression() != ESC_none)
	{
		auto const start = std::size_t(stream.tell());
		std::string const plain = start < size
			? inflated(static_cast<unsigned char const*>(data) + start, size - start)
			: std::string();
		UnboundedStream inflatedStream(plain.data(), offile_off_t(plain.size()));
		dataset->transferInit();
		dataset->read(inflatedStream, EXS_LittleEndianExplicit, EGL_noChange, 4096);
		dataset->transferEnd();
		result.datasetDepth = sequenceDepth(*dataset);
		return result;
	}
	dataset->transferInit();
	dataset->read(stream, syntax, EGL_noChange, 4096);
	dataset->transferEnd();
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
		UnboundedStream stream(data, offile_off_t(size));
		dcmEnableUnknownVRConversion.set(OFTrue);
		meta->transferInit();
		meta->read(stream, EXS_Unknown, EGL_noChange, 4096);
		meta->transferEnd();
		depth = sequenceDepth(*meta);
	});
	return depth;
}

} // namespace Vexaluma::Test
