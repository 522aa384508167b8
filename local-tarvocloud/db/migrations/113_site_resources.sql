-- +migrate Up
CREATE TABLE site_resources (
    id serial PRIMARY KEY,
    cam_with_face_cpu_mhz integer NOT NULL,
    cam_with_tracker_cpu_mhz integer NOT NULL,
    cam_with_emd_detector_cpu_mhz integer NOT NULL,
    cam_with_const_rec_cpu_mhz integer NOT NULL,
    cam_with_face_archive_day_gb integer NOT NULL,
    cam_with_tracker_archive_day_gb integer NOT NULL,
    cam_with_emd_detector_archive_day_gb integer NOT NULL,
    cam_with_const_rec_archive_day_gb integer NOT NULL
);
INSERT INTO site_resources (
    cam_with_face_cpu_mhz, cam_with_tracker_cpu_mhz, cam_with_emd_detector_cpu_mhz, cam_with_const_rec_cpu_mhz,
    cam_with_face_archive_day_gb, cam_with_tracker_archive_day_gb, cam_with_emd_detector_archive_day_gb,
    cam_with_const_rec_archive_day_gb)
VALUES (1265, 726, 250, 250, 35, 35, 35, 55);

-- +migrate Down
DROP TABLE site_resources;
