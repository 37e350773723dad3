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

#include <memory>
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

void onLargeStack(std::function<void()> const& work, std::size_t stackBytes)
{
	pthread_attr_t attributes;
	pthread_attr_init(&attributes);
	pthread_attr_setstacksize(&attributes, stackBytes);
	std::function<void()> const* job = &work;
	pthread_t thread;
	int const started = pthread_create(
		&thread, &attributes,
		[](void* argument) -> void* {
			(*static_cast<std::function<void()> const*>(argument))();
			return nullptr;
		},
		const_cast<std::function<void()>*>(job));
	pthread_attr_destroy(&attributes);
	if (started != 0)
		throw std::runtime_error("no thread with a large stack could be started");
	pthread_join(thread, nullptr);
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
