#pragma once
// A dataset read from outside bytes keeps how many bytes arrived for it where it was decoded from fewer (a deflated
// dataset, a part of an answer in a content encoding): what a load builds of it after the read is paid from those,
// as its read was, and not from the bytes they decoded to.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "Dicom/DicomHeldTogether.h"

#include <cstdint>
#include <optional>

namespace Vexaluma::Dicom {

class ArrivedDataset : public DcmDataset
{
public:
	ArrivedDataset() = default;
	/// A copy holds the same outside values, and keeps what they arrived in; what the read of the original holds stays
	/// the original's.
	ArrivedDataset(ArrivedDataset const& other)
		: DcmDataset(other)
		, m_decodedFrom(other.m_decodedFrom)
	{}
	ArrivedDataset& operator=(ArrivedDataset const&) = delete;

	DcmObject* clone() const override { return new ArrivedDataset(*this); }

	/// The bytes that arrived, where the dataset was decoded from them; none where it arrived as it is.
	std::optional<std::uint64_t> decodedFrom() const { return m_decodedFrom; }
	void setDecodedFrom(std::optional<std::uint64_t> arrived) { m_decodedFrom = arrived; }

	/// The same of any dataset: none unless it is an ArrivedDataset decoded from what arrived.
	static std::optional<std::uint64_t> decodedFrom(DcmItem const& dataset);

	/// What its read holds of its load's account, given back when the dataset is freed.
	void keep(std::unique_ptr<KeptShare> share) { m_kept = std::move(share); }

private:
	std::optional<std::uint64_t> m_decodedFrom;
	std::unique_ptr<KeptShare> m_kept;
};

/// What the readers of outside bytes read into: a file format whose dataset is an ArrivedDataset (clear() and a
/// read keep it; getAndRemoveDataset() hands it over).
class ArrivingFileFormat : public DcmFileFormat
{
public:
	ArrivingFileFormat()
		: DcmFileFormat(new ArrivedDataset, OFFalse)
	{}
};

} // namespace Vexaluma::Dicom
