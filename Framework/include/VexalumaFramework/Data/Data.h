#pragma once
// Base of every data object the framework hands around: image sets, point clouds, groups, streams, meshes.
#include <VexalumaFramework/Core/Signal.h>
#include <VexalumaFramework/Core/Utils.h>
#include <VexalumaFramework/Data/DataComponentList.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <string>

namespace Vexaluma {

class Data : public Utils::NotCopyable
{
public:
	/// What a data object is. Unknown also means "any" where a kind filters (DataList).
	enum class Kind : int
	{
		Unknown = 0,
		Image = 1, ///< one 2D image
		Volume = 2, ///< one 3D image
		ImageSet = 3, ///< several 2D images
		VolumeSet = 4, ///< several volumes
		PointSet = 5,
		Mesh = 6,
		Stream = 7,
		Group = 8
	};
	/// Acquisition modality. NA also means "any" where a modality filters (DataList).
	enum class Modality : int
	{
		NA = 0,
		XRay = 1,
		CT = 2,
		MRI = 3,
		Ultrasound = 4,
		Video = 5,
		NM = 6,
		OCT = 7,
		Label = 8, ///< a label map
		Other = 9
	};

	Data();
	/// Emits signalDeleted(this) before anything of the object is released.
	virtual ~Data();

	virtual Kind kind() const = 0;
	virtual Modality modality() const;
	virtual void setModality(Modality modality);

	std::string const& name() const { return m_name; }
	void setName(std::string name) { m_name = std::move(name); }

	/// The object's 4x4 matrix (world to data coordinates). Identity unless set.
	virtual Eigen::Matrix4d matrix() const;
	virtual void setMatrix(Eigen::Matrix4d const& matrix);
	/// Bounding box in world coordinates; empty when the object has no extent.
	virtual Eigen::AlignedBox3d bounds() const;

	DataComponentList& components() { return m_components; }
	DataComponentList const& components() const { return m_components; }

	/// Emitted once from the destructor with the address of the object going away. Must stay the first signal.
	SignalImpl<false, Data const*> signalDeleted;

private:
	std::string m_name;
	Modality m_modality = Modality::NA;
	Eigen::Matrix4d m_matrix = Eigen::Matrix4d::Identity();
	DataComponentList m_components;
};

/// Text name of a kind ("Volume") and of a modality ("CT"), for logs and the host's output.
char const* kindName(Data::Kind kind);
char const* modalityName(Data::Modality modality);

} // namespace Vexaluma
