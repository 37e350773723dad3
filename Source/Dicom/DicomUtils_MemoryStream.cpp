#include "Dicom/DicomUtils_MemoryStream.h"

#include <utility>

namespace Vexaluma::Dicom::Utils {

MemoryInputStream::MemoryInputStream(void const* data, offile_off_t size, std::shared_ptr<void const> owner)
	: HidingInputStream<DcmInputStream>(&m_producer)
	, m_data(data)
	, m_size(size)
	, m_owner(std::move(owner))
{
	m_producer.setBuffer(data, size);
	m_producer.setEos();
}

DcmInputStreamFactory* MemoryInputStream::newFactory() const
{
	if (currentProducer() != &m_producer)
		return nullptr;
	return new MemoryInputStreamFactory(m_data, m_size, tell(), m_owner);
}

MemoryInputStreamFactory::MemoryInputStreamFactory(
	void const* data, offile_off_t size, offile_off_t offset, std::shared_ptr<void const> owner)
	: m_data(data)
	, m_size(size)
	, m_offset(offset)
	, m_owner(std::move(owner))
{}

DcmInputStream* MemoryInputStreamFactory::create() const
{
	auto* stream = new MemoryInputStream(m_data, m_size, m_owner);
	stream->skip(m_offset);
	return stream;
}

} // namespace Vexaluma::Dicom::Utils
