#pragma once
// Typed access to single attributes of a toolkit dataset item.
//
// An element is declared once, as a data member of a module, sequence item or IOD, with the attribute's
// tag (whose VR chooses how the value is read and written), whether the attribute is required, whether it
// may be found inside nested sequences, and a validator. Reads throw value_error on failure (or return a
// given fallback); writes never throw for a refused value: they log it on the error level. Only the scalar
// integer and floating-point writers throw, when the tag's VR cannot take a number of their kind.
#include "Dicom/DicomError.h"

#include <VexalumaFramework/Core/String.h>
#include <VexalumaFramework/Core/Utils.h>
#include <VexalumaFramework/Data/Data.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/ofstd/ofcond.h>

#include <Eigen/Core>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class DcmItem;
class DcmPixelData;

namespace Vexaluma::Dicom {

class ElementList;

/// Photometric Interpretation as a number (0 for any term not named here).
enum PhotometricInterpretation : std::int32_t
{
	PhotometricOther = 0,
	Monochrome1 = 1,
	Monochrome2 = 2,
	PaletteColor = 3,
	RGB = 4,
	YBRFull = 5,
	YBRFull422 = 6,
	/// JPEG 2000 colour compressed with the reversible or the irreversible component transform; decoded as RGB.
	YBRRct = 7,
	YBRIct = 8
};

/// The tag an element is made for. From a key, the dictionary's VR is looked up once per thread and key: every
/// IOD makes hundreds of elements, and the dictionary's lock is contended when IODs are made on several threads
/// at once. A full tag (a private one with its creator, say) is taken as it is.
class ElementTag
{
public:
	ElementTag(DcmTagKey const& key); // implicit: elements are made from the toolkit's tag keys
	ElementTag(DcmTag const& tag)
		: m_tag(tag)
	{}
	operator DcmTag const&() const { return m_tag; }

private:
	DcmTag m_tag;
};

/// The untyped part of every element: the item it is bound to, its tag, its requirement and its condition.
class ElementBase : private ::Vexaluma::Utils::NotCopyable
{
public:
	/// 0: mandatory. 1: not mandatory unless the condition set with setCondition says so (any value other
	/// than 0 behaves as 1).
	enum Type : std::int32_t
	{
		Mandatory = 0,
		Conditional = 1,
		Optional = 1
	};

	/// Binds to list.dataset() and registers in the list.
	ElementBase(ElementList& list, ElementTag const& tag, Type type, bool searchIntoSubSequences = false);
	/// Binds to the item; registers nowhere.
	ElementBase(DcmItem& item, ElementTag const& tag, Type type, bool searchIntoSubSequences = false);
	virtual ~ElementBase();

	virtual DcmTag tag() const;
	/// Type 0: true. Otherwise the condition's result, or false without a condition.
	virtual bool isMandatory() const;
	/// Whether the attribute is present in the bound item (also inside nested items with the search flag).
	virtual bool exists() const;
	virtual bool isValid() const = 0;

	/// Replaces the condition; an empty function removes it.
	void setCondition(std::function<bool()> condition);
	/// Deletes the attribute: the top-level one, or with the search flag every occurrence at every depth.
	void remove();
	/// The value for messages: "<Sequence>" for SQ tags, "<Unknown VR>" for UN, otherwise all values of the
	/// top-level attribute joined by backslashes (empty when missing).
	std::string valueString() const;
	/// Makes writes go into `item` instead of the bound item; null restores the bound item. Reads always
	/// use the bound item.
	void setTargetSequence(DcmItem* item);

	DcmItem& item() const { return *m_item; }
	DcmItem* targetItem() const { return m_targetItem; }
	/// The item that writes go into.
	DcmItem& destinationItem() const { return m_targetItem ? *m_targetItem : *m_item; }
	Type type() const { return m_type; }
	bool searchIntoSubSequences() const { return m_searchIntoSub; }

protected:
	DcmItem* m_item;
	DcmItem* m_targetItem = nullptr;
	DcmTag m_tag;
	Type m_type;
	bool m_searchIntoSub;
	// Held only where one was set: an IOD has hundreds of elements and few conditions or validators, and a
	// folder of thousands of IODs would otherwise hold megabytes of empty functions.
	std::unique_ptr<std::function<bool()>> m_condition;
};

/// The elements that one module, sequence item or IOD declares, in registration order (not owned).
class ElementList
{
public:
	ElementList() = default;
	ElementList(ElementList const&) = delete;
	ElementList& operator=(ElementList const&) = delete;
	virtual ~ElementList();

	/// The item that the list's elements bind to.
	virtual DcmItem& dataset() = 0;

	std::vector<ElementBase*> const& elements() const { return m_elements; }
	/// Called by the ElementBase constructor.
	void addElement(ElementBase& element) { m_elements.push_back(&element); }

private:
	std::vector<ElementBase*> m_elements;
};

/// Thrown by failed reads, by scalar numeric writes to an unsuitable VR and by sequence item insertion.
class value_error : public std::runtime_error
{
public:
	/// "<name> does not exist"
	explicit value_error(DcmTag const& tag);
	/// "Failed to retrieve value for <name> <tag>: <condition text>"
	value_error(DcmTag const& tag, OFCondition const& condition);
	/// "<name> <tag>: <text>"
	value_error(DcmTag const& tag, std::string const& text);

	DcmTag const& tag() const { return m_tag; }

private:
	DcmTag m_tag;
};

/// Accessor for one attribute read and written as a value of type T.
///
/// Instantiated for exactly these types: std::string, QString, PhotometricInterpretation, Data::Modality,
/// bool, int, double, Eigen::Vector2d, DcmPixelData*, std::vector<int>, std::vector<double>,
/// std::vector<unsigned short>, std::vector<unsigned char>, std::vector<std::string>.
///
/// Text reads return UTF-8: an item whose text is in another character set is converted in place on the
/// first read that needs it (the item that declares the character set in force, with everything below
/// it), so one dataset must not be read from two threads at once.
template <typename T>
class Element : public ElementBase
{
public:
	using Validator = std::function<bool(T const&)>;

	Element(ElementList& list, ElementTag const& tag, Type type, bool searchIntoSubSequences = false);
	Element(DcmItem& item, ElementTag const& tag, Type type, bool searchIntoSubSequences = false);

	/// Replaces the validator; an empty function is ignored.
	void setValidator(Validator validator);

	/// Present, readable and accepted by the validator. Never throws.
	bool isValid() const override;

	/// Reads the attribute (by the VR of the tag); throws value_error.
	T value() const;
	/// The value, or `fallback` when the read throws value_error.
	T value(T const& fallback) const;

	/// Writes the value into the destination item, replacing the attribute. A refused write is logged.
	void setValue(T value);
	/// Stores the attribute with an empty value in the destination item.
	void insertEmptyElement();

private:
	/// Whether the validator (where one was set) accepts the value.
	bool accepted(T const& value) const { return !m_validator || (*m_validator)(value); }

	std::unique_ptr<Validator> m_validator;
};

// The reads and writes of each type are defined in DicomElement_Read.cpp and DicomElement_Write.cpp.
template <>
std::string Element<std::string>::value() const;
template <>
QString Element<QString>::value() const;
template <>
PhotometricInterpretation Element<PhotometricInterpretation>::value() const;
template <>
Data::Modality Element<Data::Modality>::value() const;
template <>
bool Element<bool>::value() const;
template <>
int Element<int>::value() const;
template <>
double Element<double>::value() const;
template <>
Eigen::Vector2d Element<Eigen::Vector2d>::value() const;
template <>
DcmPixelData* Element<DcmPixelData*>::value() const;
template <>
std::vector<int> Element<std::vector<int>>::value() const;
template <>
std::vector<double> Element<std::vector<double>>::value() const;
template <>
std::vector<unsigned short> Element<std::vector<unsigned short>>::value() const;
template <>
std::vector<unsigned char> Element<std::vector<unsigned char>>::value() const;
template <>
std::vector<std::string> Element<std::vector<std::string>>::value() const;
template <>
bool Element<Eigen::Vector2d>::isValid() const;
template <>
void Element<std::string>::setValue(std::string value);
template <>
void Element<QString>::setValue(QString value);
template <>
void Element<PhotometricInterpretation>::setValue(PhotometricInterpretation value);
template <>
void Element<Data::Modality>::setValue(Data::Modality value);
template <>
void Element<bool>::setValue(bool value);
template <>
void Element<int>::setValue(int value);
template <>
void Element<double>::setValue(double value);
template <>
void Element<Eigen::Vector2d>::setValue(Eigen::Vector2d value);
template <>
void Element<DcmPixelData*>::setValue(DcmPixelData* value);
template <>
void Element<std::vector<int>>::setValue(std::vector<int> value);
template <>
void Element<std::vector<double>>::setValue(std::vector<double> value);
template <>
void Element<std::vector<unsigned short>>::setValue(std::vector<unsigned short> value);
template <>
void Element<std::vector<unsigned char>>::setValue(std::vector<unsigned char> value);
template <>
void Element<std::vector<std::string>>::setValue(std::vector<std::string> value);

extern template class Element<std::string>;
extern template class Element<QString>;
extern template class Element<PhotometricInterpretation>;
extern template class Element<Data::Modality>;
extern template class Element<bool>;
extern template class Element<int>;
extern template class Element<double>;
extern template class Element<Eigen::Vector2d>;
extern template class Element<DcmPixelData*>;
extern template class Element<std::vector<int>>;
extern template class Element<std::vector<double>>;
extern template class Element<std::vector<unsigned short>>;
extern template class Element<std::vector<unsigned char>>;
extern template class Element<std::vector<std::string>>;

/// The DS text of a value in at most `width` characters, with as many significant digits as fit. The
/// element writers use width 16. NaN and infinities give "nan", "-nan", "inf" and "-inf" (no valid DS: the
/// writers refuse them). Independent of the process locale.
std::string toDecimalString(double value, int width);

/// Why a text cannot be the value of an attribute of `tag`, or nothing when it can: the text's values (separated
/// by backslashes, except in the VRs of one free text) against the dictionary's value multiplicity, and each value
/// against the VR: its form (dates, times, ages, numbers, code strings, UIDs), its length in characters, the
/// characters the VR admits, and the range of the number it names (a value written as it is given must not be
/// cut, wrapped or read back as something else). The text is UTF-8; an empty text is an empty value. VRs of
/// binary data, UN and AT are not checked here.
std::optional<std::string> refusedTextValue(DcmTag const& tag, std::string const& text);

namespace Utils {
// The framework's helpers stay reachable as Utils::X (Utils::NotCopyable, ...) from inside Vexaluma::Dicom,
// where this namespace hides the framework's Vexaluma::Utils.
using namespace ::Vexaluma::Utils;

/// The numbers of a multi-valued text: values are separated by any single character; the list ends at the
/// first value that is not a number, at an empty value and at the end of the text. Never throws.
/// Instantiated for int and double.
template <typename T>
std::vector<T> splitString(std::string const& text);
extern template std::vector<int> splitString<int>(std::string const&);
extern template std::vector<double> splitString<double>(std::string const&);
} // namespace Utils

/// Text validators that modules attach to elements. Each source file that includes this header holds its
/// own copies.
namespace DefaultValidators {
/// True when the text is not empty.
static std::function<bool(std::string const&)> const validatorStringNotEmpty = [](std::string const& text) {
	return !text.empty();
};
/// True when the text is not empty and consists only of digits and points.
static std::function<bool(std::string const&)> const validatorStringIsUID = [](std::string const& text) {
	return !text.empty() && String::trimCopy(text, "0123456789.").empty();
};
} // namespace DefaultValidators

} // namespace Vexaluma::Dicom
