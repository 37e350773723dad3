#pragma once
// Framework parameters bound to one DICOM attribute: they load their value from a dataset item and save it
// into one.
#include <VexalumaFramework/Config/Configurable.h>
#include <VexalumaFramework/Config/Parameter.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctag.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class DcmItem;

namespace Vexaluma::Dicom {

/// 0: the value is always written (an empty text as an attribute of zero length). 1: an empty text is not
/// written; the attribute is removed instead. Only text parameters look at it; any value other than 0
/// behaves as 1.
enum WritePolicy : std::int32_t
{};

/// The binding of a DICOM-bound parameter: tag and write policy.
class DicomParameterBase
{
public:
	DicomParameterBase(DcmTag const& tag, WritePolicy policy);
	DicomParameterBase(DicomParameterBase const& other);
	DicomParameterBase& operator=(DicomParameterBase const& other);
	virtual ~DicomParameterBase();

	/// Takes the value from the attribute in `item`; falls back to the default when it is absent or
	/// unreadable.
	virtual void load(DcmItem& item) = 0;
	/// Writes the value into `item` (see WritePolicy for texts).
	virtual void save(DcmItem& item) const = 0;

	DcmTag const& tag() const;
	WritePolicy writePolicy() const;

private:
	struct Record;
	std::unique_ptr<Record> m_record;
};

/// A framework parameter bound to a DICOM attribute, for T = bool, int, double and std::string.
template <typename T>
class DicomParameter : public Parameter<T>, public DicomParameterBase
{
public:
	/// The value is also the default; registers with `parent` when it is not null.
	template <typename V>
	DicomParameter(std::string const& name, V const& value, Configurable* parent, DcmTag const& tag, WritePolicy policy)
		: Parameter<T>(name, T(value), parent)
		, DicomParameterBase(tag, policy)
	{}
	DicomParameter(DicomParameter const& other) = default;
	/// Assigns the value (emitting the change signal when it differs) and the binding; the name, default
	/// and registration stay.
	DicomParameter& operator=(DicomParameter const& other)
	{
		Parameter<T>::operator=(other);
		DicomParameterBase::operator=(other);
		return *this;
	}
	~DicomParameter() override = default;

	void load(DcmItem& item) override;
	void save(DcmItem& item) const override;
};

extern template class DicomParameter<bool>;
extern template class DicomParameter<int>;
extern template class DicomParameter<double>;
extern template class DicomParameter<std::string>;

/// Lets every DICOM-bound parameter of a parameter list load or save itself; other parameters are left
/// alone.
struct DicomParameterHelper
{
	static void loadFromDicom(DcmItem& item, std::vector<Configurable::Param> const& params);
	static void saveToDicom(DcmItem& item, std::vector<Configurable::Param> const& params);
};

} // namespace Vexaluma::Dicom
