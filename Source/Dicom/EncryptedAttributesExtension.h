#pragma once
// Carries the Encrypted Attributes Sequence between datasets and the image set's properties, unchanged: the
// content is neither decrypted nor encrypted nor checked, and no key is involved.
#include "Dicom/DicomExtension.h"
#include "Dicom/DicomSequence.h"

#include <string>
#include <vector>

namespace Vexaluma::Dicom {

/// One item of the Encrypted Attributes Sequence (0400,0500): the transfer syntax of the content and the
/// content's bytes. The two elements are in no element list, so sequence checks see nothing in the item.
class EncrypedAttributesItem : public ConfigurableSequenceItem
{
public:
	explicit EncrypedAttributesItem(DcmItem& item, bool isNew = false);

	/// "encryptedContentTransferSyntaxUID" and "encryptedContent" (bytes), each only when readable.
	void configuration(Properties* p) const override;
	/// Writes each key that `p` holds; a missing key leaves its attribute unchanged.
	void configure(Properties const* p) override;

	Element<std::string> transferSyntaxUid;
	Element<std::vector<unsigned char>> content;
};

/// On load, the sequence of the set's first frame goes into the properties block "EncryptedAttributesExtension"
/// ("nElements" and one block "0", "1", ... per item). On save, that block becomes the sequence of the first
/// dataset written from the set; the others get none.
class EncryptedAttributesExtension : public ExtensionOf<EncryptedAttributesExtension>
{
public:
	static constexpr char const* extensionName = "EncryptedAttributesExtension";

	std::vector<std::unique_ptr<Data>> load(FrameDescriptor const& frame, SharedImageSet& set) const override;
	/// "nElements" is editable and so untrusted: it is limited to the items that the block describes (the
	/// highest numbered item block) or that the dataset already holds; a larger value writes no further
	/// empty items and is recorded.
	void save(FrameDescriptor const& frame, SharedImageSet const& set) const override;
};

} // namespace Vexaluma::Dicom
