/*
 * Implements parameters bound to one DICOM attribute. The base keeps the tag and write policy in a
 * heap record, so a copy gets its own record and an assignment overwrites the record it already
 * has. Each typed parameter reads or writes its attribute through Element<T>. The helper walks a
 * parameter list and lets only the DICOM-bound entries load or save against one dataset item.
 */
#include "Dicom/DicomParameter.h"

#include "Dicom/DicomElement.h"

#include <VexalumaFramework/Core/Log.h>

#include <dcmtk/dcmdata/dcitem.h>

namespace Vexaluma::Dicom {

struct DicomParameterBase::Record
{
	DcmTag m_tag;
	WritePolicy m_writePolicy;
};

DicomParameterBase::DicomParameterBase(DcmTag const& tag, WritePolicy policy)
	: m_record(std::make_unique<Record>(Record{tag, policy}))
{}

DicomParameterBase::DicomParameterBase(DicomParameterBase const& other)
	: m_record(std::make_unique<Record>(*other.m_record))
{}

DicomParameterBase& DicomParameterBase::operator=(DicomParameterBase const& other)
{
	*m_record = *other.m_record;
	return *this;
}

DicomParameterBase::~DicomParameterBase() = default;

DcmTag const& DicomParameterBase::tag() const
{
	return m_record->m_tag;
}

WritePolicy DicomParameterBase::writePolicy() const
{
	return m_record->m_writePolicy;
}

template <typename T>
void DicomParameter<T>::load(DcmItem& item)
{
	Element<T> const element(item, tag(), ElementBase::Optional, false);
	if (element.exists())
	{
		try
		{
			// A value_error thrown while reading or setting the value is logged and ends in the
			// default below, the same as an absent attribute.
			this->setValue(element.value());
			return;
		}
		catch (value_error const& e)
		{
			VEXALUMA_LOG(Log::Level::Debug, "", "Could not load tag {}: {}", tag().toString().c_str(), e.what());
		}
	}
	this->resetToDefault();
}

template <typename T>
void DicomParameter<T>::save(DcmItem& item) const
{
	Element<T> element(item, tag(), ElementBase::Optional, false);
	if constexpr (std::is_same_v<T, std::string>)
	{
		// With policy 0 an empty text is still written; with any other policy, for example 1, an
		// empty text removes the attribute.
		if (writePolicy() == 0 || !this->value().empty())
			element.setValue(this->value());
		else
			element.remove();
	}
	else
		element.setValue(this->value());
}

// These explicit instantiations match the extern declarations in the header, so only these four
// types link.
template class DicomParameter<bool>;
template class DicomParameter<int>;
template class DicomParameter<double>;
template class DicomParameter<std::string>;

void DicomParameterHelper::loadFromDicom(DcmItem& item, std::vector<Configurable::Param> const& params)
{
	// The dynamic_cast skips entries that are not DICOM-bound.
	for (Configurable::Param const& entry : params)
		if (auto* parameter = dynamic_cast<DicomParameterBase*>(entry.param))
			parameter->load(item);
}

void DicomParameterHelper::saveToDicom(DcmItem& item, std::vector<Configurable::Param> const& params)
{
	for (Configurable::Param const& entry : params)
		if (auto* parameter = dynamic_cast<DicomParameterBase*>(entry.param))
			parameter->save(item);
}

} // namespace Vexaluma::Dicom
